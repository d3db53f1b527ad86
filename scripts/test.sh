#!/usr/bin/env bash
# Builds everything and runs every test: optimised with warnings as errors, the library tests
# and the three programs once more under valgrind memcheck, everything again under
# AddressSanitizer and UndefinedBehaviorSanitizer (leak detection included), zipstream and its
# tests under ThreadSanitizer (its worker threads; about a minute), the library's tests
# on a big-endian and a 32-bit host under qemu-user (scripts/cross.sh), then short runs of the
# fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== release =="
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

echo "== valgrind memcheck (library tests) =="
# The two tests that push gigabytes through zlib are left to the other runs, and so is the
# one that repeats the clean archive with each write interrupted (no path of its own to check).
for t in archive records entry stream cxx faults alloc raw; do
  valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    "build/release/tests/zipwriter/test_$t" --gtest_brief=1 \
    --gtest_filter='-*WholeEntryAtTheSizeBoundary:*MemoryDoesNotGrowWithEntry:*EveryWritePartialOrInterruptedInTurn' >/dev/null
  echo "valgrind: test_$t clean"
done

echo "== valgrind memcheck (the three programs) =="
# The programs' own tests, with every program run going through memcheck (TOOLS_VALGRIND):
# a report or a leak fails its row. The three run side by side, about 25 s.
programs=(arrivalwindow eventlines julianday)
pids=()
for t in "${programs[@]}"; do
  TOOLS_VALGRIND=1 "build/release/tests/tools/test_$t" --gtest_brief=1 >"build/release/valgrind-$t.log" 2>&1 &
  pids+=($!)
done
for i in "${!programs[@]}"; do
  t=${programs[$i]}
  if ! wait "${pids[$i]}"; then
    cat "build/release/valgrind-$t.log"
    echo "valgrind: test_$t failed"
    exit 1
  fi
  echo "valgrind: $t clean"
done

echo "== asan-ubsan =="
cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan -j "$jobs"
ctest --preset asan-ubsan -j "$jobs"

echo "== tsan (zipstream's threads) =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j "$jobs"

echo "== cross builds: s390x and armhf under qemu-user =="
bash scripts/cross.sh

echo "== fuzzers, a minute each =="
bash scripts/fuzz.sh 60

echo "== benchmark smoke run (builds and runs; timings are not checked) =="
bash scripts/bench.sh --smoke

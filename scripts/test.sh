#!/usr/bin/env bash
# Builds everything and runs every test: optimised with warnings as errors, the library tests
# and the three programs once more under valgrind memcheck, everything again under
# AddressSanitizer and UndefinedBehaviorSanitizer (leak detection included), zipstream and its
# tests under ThreadSanitizer (its worker threads, and eight archives written by the library in
# eight threads; about a minute), the library's tests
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

echo "== valgrind memcheck (library tests and the three programs) =="
# The library tests, less the two that push gigabytes through zlib (left to the other runs)
# and the two that repeat the clean archive with each write interrupted or failed through an
# output function (no path of their own to check under memcheck); and the programs' own process tests with every program run going through
# memcheck (TOOLS_VALGRIND), where a report or a leak fails its row. All run side by side,
# each into a log of its own that is shown when it fails.
names=()
pids=()
for t in archive records entry stream cxx faults alloc raw output modes order length; do
  valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    "build/release/tests/zipwriter/test_$t" --gtest_brief=1 \
    --gtest_filter='-*WholeEntryAtTheSizeBoundary:*MemoryDoesNotGrowWithEntry:*EveryWritePartialOrInterruptedInTurn:*FunctionFailuresMatchDescriptorFailures' \
    >"build/release/valgrind-test_$t.log" 2>&1 &
  names+=("test_$t")
  pids+=($!)
done
for t in arrivalwindow eventlines julianday; do
  TOOLS_VALGRIND=1 "build/release/tests/tools/test_$t" --gtest_brief=1 \
    >"build/release/valgrind-$t.log" 2>&1 &
  names+=("$t")
  pids+=($!)
done
failed=0
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then
    echo "valgrind: ${names[$i]} clean"
  else
    cat "build/release/valgrind-${names[$i]}.log"
    echo "valgrind: ${names[$i]} failed"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1

echo "== asan-ubsan =="
cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan -j "$jobs"
ctest --preset asan-ubsan -j "$jobs"

echo "== tsan (zipstream's threads; the library writing eight archives in eight threads) =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j "$jobs"

echo "== cross builds: s390x and armhf under qemu-user =="
bash scripts/cross.sh

echo "== fuzzers, a minute each =="
bash scripts/fuzz.sh 60

echo "== benchmark smoke run (builds and runs; timings are not checked) =="
bash scripts/bench.sh --smoke

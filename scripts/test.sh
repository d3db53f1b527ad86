#!/usr/bin/env bash
# Builds everything and runs every test: optimised with warnings as errors; the tests that run
# programs as another user once more from a copy of the checkout in a 0700 folder
# (scripts/private.sh, about 1.5 CPU-minutes); the library tests and the three programs once
# more under valgrind memcheck; everything again under AddressSanitizer and
# UndefinedBehaviorSanitizer (leak detection included); zipstream and its tests under
# ThreadSanitizer (its worker threads, and eight archives written by the library in eight
# threads; about a minute); the library's tests on a big-endian and a 32-bit host under
# qemu-user (scripts/cross.sh); then short runs of the fuzzers. The tests of the large label,
# which push gigabytes through, run once, optimised.
# Every step runs as many jobs side by side as there are cores, so that fewer cores take
# longer but no more CPU time; each stage's header tells the CPU time spent so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A stage's header, with the CPU time (user and system) of all that this script ran so far.
# `times` runs in this shell, not in a command substitution, whose subshell has no children.
mkdir -p build
stage() {
  times >build/test-times.txt
  echo "== $1 == (CPU so far, user and system: $(tail -n 1 build/test-times.txt))"
}

stage "release"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

stage "private checkout (the tests that run programs as another user, from a 0700 folder)"
bash scripts/private.sh

stage "valgrind memcheck (library tests and the three programs)"
# The library tests, less the two that push gigabytes through zlib (left to the other runs)
# and the two that repeat the clean archive with each write interrupted or failed through an
# output function (no path of their own to check under memcheck); and the programs' own process tests with every program run going through
# memcheck (TOOLS_VALGRIND), where a report or a leak fails its row. They run side by side,
# as many at a time as there are cores, each into a log of its own (and its status into a
# file of its own) that is shown when it fails.
names=()
# Runs "$@" in the background as `name`, once fewer than $jobs are running.
memcheck() {
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (
    status=0
    "$@" >"build/release/valgrind-$name.log" 2>&1 || status=$?
    echo "$status" >"build/release/valgrind-$name.status"
  ) &
  names+=("$name")
}
for t in archive records entry stream cxx faults alloc raw output modes order length settings compact; do
  memcheck "test_$t" valgrind -q --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect "build/release/tests/zipwriter/test_$t" --gtest_brief=1 \
    --gtest_filter='-*WholeEntryAtTheSizeBoundary:*MemoryDoesNotGrowWithEntry:*EveryWritePartialOrInterruptedInTurn:*FunctionFailuresMatchDescriptorFailures'
done
for t in arrivalwindow eventlines julianday; do
  memcheck "$t" env TOOLS_VALGRIND=1 "build/release/tests/tools/test_$t" --gtest_brief=1
done
wait
failed=0
for name in "${names[@]}"; do
  if [ "$(cat "build/release/valgrind-$name.status")" = 0 ]; then
    echo "valgrind: $name clean"
  else
    cat "build/release/valgrind-$name.log"
    echo "valgrind: $name failed"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1

stage "asan-ubsan"
cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan -j "$jobs"
# Without the large label: its gigabyte tests run once, in the optimised pass above, which
# checks their real bytes with real readers past 4 GiB. Under the sanitizers they would put
# the same calls through the same code billions of bytes over: the ZIP64 records and each
# 4 GiB boundary are reached here by the small tests, with offsets set past them, sizes that
# the caller gives and writes that are counted, not kept. Leaving them out saves about 30
# CPU-minutes a run (1,850 CPU-seconds measured), more than a third of the budget.
ctest --preset asan-ubsan -j "$jobs" -LE large

stage "tsan (zipstream's threads; the library writing eight archives in eight threads)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j "$jobs"

stage "cross builds: s390x and armhf under qemu-user"
bash scripts/cross.sh

stage "fuzzers, a minute each"
bash scripts/fuzz.sh 60

stage "benchmark smoke run (builds and runs; timings are not checked)"
bash scripts/bench.sh --smoke
stage "done"

#!/usr/bin/env bash
# Builds everything and runs every test, in stages: release (optimised, warnings as errors);
# private (the tests that run programs as another user once more from a copy of the checkout
# in a 0700 folder, scripts/private.sh, about 2 CPU-minutes); memcheck (the tests of the
# memcheck label once more under valgrind memcheck); asan-ubsan (everything again under
# AddressSanitizer and UndefinedBehaviorSanitizer, leak detection included); tsan (zipstream
# and its tests under ThreadSanitizer: its worker threads, and eight archives written by the
# library in eight threads; about a minute); cross (the tests of the emulated label on a
# big-endian and a 32-bit host under qemu-user, scripts/cross.sh); fuzz (a minute of each
# fuzzer); bench (the benchmarks' smoke run). The tests of the large label, which push
# gigabytes through, run once, optimised. Every step runs as many jobs side by side as there
# are cores, so that fewer cores take longer but no more CPU time; each stage's header tells
# the CPU time spent so far.
#
# Usage: bash scripts/test.sh [STAGE...]   (no stage: all of them, in the order above;
#        TEST_JOBS=N: N jobs at a time instead of one per core, on a machine shared with others)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TEST_JOBS:-$(nproc)}
export CROSS_JOBS=$jobs
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A stage's header, with the CPU time (user and system) of all that this script ran so far.
# `times` runs in this shell, not in a command substitution, whose subshell has no children.
mkdir -p build
stage() {
  times >build/test-times.txt
  echo "== $1 == (CPU so far, user and system: $(tail -n 1 build/test-times.txt))"
}

release() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
  ctest --preset release -j "$jobs"
}

private() {
  bash scripts/private.sh
}

# The executables of the memcheck label (given where each test is declared) run side by side,
# as many at a time as there are cores, each into a log of its own (and its status into a
# file of its own) that is shown when it fails. A library test runs under memcheck itself,
# less the two tests that push gigabytes through zlib (left to the other runs) and the two
# that repeat the clean archive with each write interrupted or failed through an output
# function (no path of their own to check under memcheck); a process test of the tools label
# runs every program under memcheck (TOOLS_VALGRIND), where a report or a leak fails its row.
memcheck() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
  local -a names=()
  local mode program name failed=0
  while read -r mode program; do
    name=$(basename "$program")
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    if [ "$mode" = programs ]; then
      set -- env TOOLS_VALGRIND=1 "$program" --gtest_brief=1
    else
      set -- valgrind -q --error-exitcode=1 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect "$program" --gtest_brief=1 \
        --gtest_filter='-*WholeEntryAtTheSizeBoundary:*MemoryDoesNotGrowWithEntry:*EveryWritePartialOrInterruptedInTurn:*FunctionFailuresMatchDescriptorFailures'
    fi
    (
      status=0
      "$@" >"build/release/valgrind-$name.log" 2>&1 || status=$?
      echo "$status" >"build/release/valgrind-$name.status"
    ) &
    names+=("$name")
  done < <(ctest --preset release -N --show-only=json-v1 -L '^memcheck$' | python3 -c '
import json, sys
programs = {}
for test in json.load(sys.stdin)["tests"]:
    labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
    if test.get("command"):
        programs[test["command"][0]] = "programs" if "tools" in labels else "itself"
for program, mode in sorted(programs.items()):
    print(mode, program)')
  wait
  [ ${#names[@]} -gt 0 ] || { echo "memcheck: no test carries the memcheck label"; return 1; }
  for name in "${names[@]}"; do
    if [ "$(cat "build/release/valgrind-$name.status")" = 0 ]; then
      echo "valgrind: $name clean"
    else
      cat "build/release/valgrind-$name.log"
      echo "valgrind: $name failed"
      failed=1
    fi
  done
  [ "$failed" -eq 0 ]
}

asan-ubsan() {
  cmake --preset asan-ubsan >/dev/null
  cmake --build --preset asan-ubsan -j "$jobs"
  # Without the large label: its gigabyte tests run once, in the optimised pass, which checks
  # their real bytes with real readers past 4 GiB. Under the sanitizers they would put the same
  # calls through the same code billions of bytes over: the ZIP64 records and each 4 GiB
  # boundary are reached here by the small tests, with offsets set past them, sizes that the
  # caller gives and writes that are counted, not kept. Leaving them out saves about 30
  # CPU-minutes a run (1,850 CPU-seconds measured), more than a third of the budget.
  ctest --preset asan-ubsan -j "$jobs" -LE large
}

tsan() {
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j "$jobs"
}

cross() {
  bash scripts/cross.sh
}

fuzz() {
  bash scripts/fuzz.sh 60
}

bench() {
  bash scripts/bench.sh --smoke  # builds and runs; timings are not checked
}

declare -A titles=(
  [release]="release"
  [private]="private checkout (the tests that run programs as another user, from a 0700 folder)"
  [memcheck]="valgrind memcheck (the memcheck label: library tests and the three programs)"
  [asan-ubsan]="asan-ubsan"
  [tsan]="tsan (zipstream's threads; the library writing eight archives in eight threads)"
  [cross]="cross builds: s390x and armhf under qemu-user (the emulated label)"
  [fuzz]="fuzzers, a minute each"
  [bench]="benchmark smoke run (builds and runs; timings are not checked)"
)
order=(release private memcheck asan-ubsan tsan cross fuzz bench)
chosen=("$@")
[ ${#chosen[@]} -gt 0 ] || chosen=("${order[@]}")
for name in "${chosen[@]}"; do
  if [ -z "${titles[$name]+set}" ]; then
    echo "usage: test.sh [STAGE...]; stages: ${order[*]}" >&2
    exit 2
  fi
done
bash scripts/deps.sh
for name in "${chosen[@]}"; do
  stage "${titles[$name]}"
  "$name"
done
stage "done"

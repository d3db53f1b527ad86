#!/usr/bin/env bash
# Counts the instructions the library and the reference execute for the same data, with
# callgrind: repeatable where wall time on a shared machine is not. Kernel work (the write(2)
# copies) is not counted; both sides make the same writes.
# Usage: bench/instructions.sh [MIB] (default 4); needs build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-4}
bench=build/release/bench/bench_zipwriter
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() {  # count NAME FUNCTION: instructions inside FUNCTION while benchmark NAME runs once
  local file=$out/$(echo "$1" | tr '/' '_').$2
  ZS_BENCH_MIB=$mib valgrind --tool=callgrind --callgrind-out-file="$file" --toggle-collect="*$2*" \
    "$bench" --benchmark_filter="^$1/" --benchmark_min_time=0.000001 >/dev/null 2>&1
  awk '/^(summary|totals):/ {print $2; exit}' "$file"
}

printf '%-30s %14s %14s %8s\n' "mode/kind" "library" "reference" "ref/lib"
for mode in whole-deflate stream-deflate whole-stored stream-stored; do
  for kind in text binary wave32 wavetext random; do
    (
      l=$(count "lib/$mode/$kind/null" timedlib)
      r=$(count "ref/$mode/$kind/null" timedref)
      awk -v m="$mode/$kind" -v l="$l" -v r="$r" 'BEGIN { printf "%-30s %14.0f %14.0f %8.4f\n", m, l, r, r / l }'
    ) &
  done
  wait
done

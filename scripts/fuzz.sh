#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time on a copy of its seed corpus.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60; for a long run, say 3600, and -jobs below)
# The targets run side by side when there are cores for them, one after another otherwise.
# Anything found is left as crash-* in build/fuzz/findings/ and makes the run fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/findings build/fuzz/logs
targets=(api eventlines args deflatewalk)

runone() {
  local target=$1 corpus=build/fuzz/corpus/$1
  mkdir -p "$corpus"
  cp -n fuzz/corpus/$target/* "$corpus"/ 2>/dev/null || true
  # -close_fd_mask=1 silences the programs' standard output; reports still reach stderr.
  "build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -close_fd_mask=1 -rss_limit_mb=4096 \
    -artifact_prefix=build/fuzz/findings/ -print_final_stats=1 "$corpus" \
    >"build/fuzz/logs/$target.log" 2>&1 || true
}

if [ "$(nproc)" -ge ${#targets[@]} ]; then
  pids=()
  for target in "${targets[@]}"; do runone "$target" & pids+=($!); done
  wait "${pids[@]}"
else
  for target in "${targets[@]}"; do runone "$target"; done
fi
for target in "${targets[@]}"; do
  echo "== fuzz_$target for ${seconds}s"
  grep -E '^(stat::number_of_executed_units|stat::peak_rss|==|SUMMARY|Done)' \
    "build/fuzz/logs/$target.log" || true
done
if ls build/fuzz/findings/crash-* build/fuzz/findings/leak-* build/fuzz/findings/timeout-* >/dev/null 2>&1; then
  echo "a fuzzer found a failure: see build/fuzz/findings/ and build/fuzz/logs/"
  exit 1
fi

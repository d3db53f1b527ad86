#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time on a copy of its seed corpus.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60; for a long run, say 3600, and -jobs below)
# Anything found is left as crash-* in build/fuzz/findings/ and makes the run fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/findings
for target in api eventlines args; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  cp -n fuzz/corpus/$target/* "$corpus"/ 2>/dev/null || true
  echo "== fuzz_$target for ${seconds}s"
  # -close_fd_mask=1 silences the programs' standard output; reports still reach stderr.
  "build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -close_fd_mask=1 -rss_limit_mb=4096 \
    -artifact_prefix=build/fuzz/findings/ -print_final_stats=1 "$corpus" 2>&1 |
    grep -E '^(stat::number_of_executed_units|stat::peak_rss|==|SUMMARY|Done)' || true
  if ls build/fuzz/findings/crash-* build/fuzz/findings/leak-* build/fuzz/findings/timeout-* >/dev/null 2>&1; then
    echo "fuzz_$target found a failure: see build/fuzz/findings/"
    exit 1
  fi
done

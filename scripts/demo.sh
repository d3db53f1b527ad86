#!/usr/bin/env bash
# Builds everything, writes a demonstration archive through a pipe and reads it back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
out=build/demo.zip
./build/release/examples/zipwriter_demo | cat > "$out"
echo "wrote $out; Info-ZIP unzip reads it back:"
unzip -l "$out"
unzip -p "$out" events/2011-03-11.txt

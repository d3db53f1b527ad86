#!/usr/bin/env bash
# The main job: builds everything, archives the shipped samples with zipstream through a pipe
# (as it would feed a socket), and reads the archive back with standard readers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
bin=build/release
out=build/samples.zip
"$bin/zipstream/zipstream" -q samples | cat > "$out"
echo "== zipstream wrote $out through a pipe; Info-ZIP unzip lists and tests it:"
unzip -l "$out"
unzip -tq "$out"
echo "== Python's zipfile reads the listing back, and eventlines turns it into compact lines:"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 -m zipfile -e "$out" "$tmp"
"$bin/tools/eventlines" "$tmp/samples/events/2011-tohoku.txt" "$tmp/samples/events/2011-tohoku.mag"

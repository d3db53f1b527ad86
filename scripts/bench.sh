#!/usr/bin/env bash
# Builds the release tree, generates the corpus, runs the in-process benchmark, the peer
# comparison and zipstream's levels (against libdeflate whole and 7-Zip), then eventlines
# against the awk pipeline on a generated 1,000,000-line listing, then a stored 1 GiB download
# from archive.cgi against lighttpd's static file, and what known lengths cost (--size and
# ranges, stored and deflated, the cache warm and cold, downloads with a length or chunked),
# then the Python package against Python's zipfile (and against ctypes over the shared library).
# Usage: scripts/bench.sh [MIB_PER_KIND] [SMALL_FILES]   (default 64 and 20000)
# With --smoke: a tiny input, one run each, to check that everything still runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --bench
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
bin=build/release
if [ "${1:-}" = "--smoke" ]; then
  ZS_BENCH_MIB=1 "$bin/bench/bench_zipwriter" --benchmark_min_time=0.01 | tail -45
  rm -rf build/bench-smoke && mkdir -p build/bench-smoke
  "$bin/bench/zipwriter_corpus" build/bench-smoke/corpus 1 50
  python3 bench/compare.py "$bin" build/bench-smoke/corpus build/bench-smoke --runs 1 >/dev/null
  python3 bench/levels.py "$bin" build/bench-smoke/corpus build/bench-smoke --runs 1 >/dev/null
  python3 bench/eventlines.py "$bin" build/bench-smoke --lines 1000 --runs 1 >/dev/null
  python3 bench/serve.py "$bin" --mib 8 --runs 1 >/dev/null
  python3 bench/lengths.py "$bin" --mib 2 --small 100 --runs 1 >/dev/null
  python3 bench/python_zipwriter.py "$bin" build/bench-smoke/python --smoke >/dev/null
  echo "benchmark smoke run: ok"
  exit 0
fi
mib=${1:-64} files=${2:-20000}
out=build/bench
corpus=$out/corpus-$mib-$files
mkdir -p "$out"
[ -d "$corpus" ] || "$bin/bench/zipwriter_corpus" "$corpus" "$mib" "$files"
"$bin/bench/bench_zipwriter" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true | tee "$out/bench_zipwriter.txt"
python3 bench/compare.py "$bin" "$corpus" "$out"
python3 bench/levels.py "$bin" "$corpus" "$out"
python3 bench/eventlines.py "$bin" "$out" | tee "$out/eventlines.txt"
python3 bench/serve.py "$bin" | tee "$out/serve.txt"
python3 bench/lengths.py "$bin" | tee "$out/lengths.txt"
# The shared library alone, for the ctypes comparison.
cmake -S . -B build/shared -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
  -DZIPWRITER_BUILD_TESTS=OFF -DZIPWRITER_BUILD_TOOLS=OFF -DZIPWRITER_BUILD_BENCH=OFF \
  -DZIPWRITER_BUILD_PYTHON=OFF >/dev/null
cmake --build build/shared -j "$(nproc)" >/dev/null
python3 bench/python_zipwriter.py "$bin" "$out/python" \
  --shared build/shared/zipwriter/libzipwriter.so.1 | tee "$out/python.txt"

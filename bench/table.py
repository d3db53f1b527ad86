"""Time and peak memory of the library's default mode, before and after, side by side in one
sitting: zipwriter_table (bench/table.cpp) built against two versions of the library writes
the same archives into a pipe that cat drains, whole and streamed, stored and deflated, of
10,000 entries of 1,000 bytes and of one 256 MiB entry. Runs alternate between the two, so
the machine's load falls on both; each figure is the best of R runs (wall time from here,
peak resident size of the writer from GNU time), and each ratio is after / before.

Usage: table.py BEFORE_BINARY AFTER_BINARY [--runs R]
An older library's binary: its tree at that commit (git worktree add DIR COMMIT), its library
built (cmake -S DIR -B DIR/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
-DZIPWRITER_BUILD_TESTS=OFF -DZIPWRITER_BUILD_TOOLS=OFF && cmake --build DIR/build --target
zipwriter), and bench/table.cpp compiled against it (c++ -O2 -std=c++17 -IDIR/zipwriter
bench/table.cpp DIR/build/zipwriter/libzipwriter.a -lz)."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

CASES = [(form, method, count, size) for count, size in ((10000, 1000), (1, 256 << 20))
         for form in ("whole", "streamed") for method in ("stored", "deflated")]


def measure(binary, case, report):
    """One run: wall seconds and the writer's peak resident size in MiB."""
    start = time.perf_counter()
    writer = subprocess.Popen(["/usr/bin/time", "-o", report, "-f", "%M", binary,
                               *map(str, case)], stdout=subprocess.PIPE)
    drain = subprocess.Popen(["cat"], stdin=writer.stdout, stdout=subprocess.DEVNULL)
    writer.stdout.close()
    if writer.wait() != 0 or drain.wait() != 0:
        sys.exit(f"table.py: {binary} {case} exited with status {writer.returncode}")
    wall = time.perf_counter() - start
    with open(report) as f:
        kib = f.read().split()[-1]
    return wall, int(kib) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    sides = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "time")
        print(f"{'archive':34} {'before s':>9} {'after s':>9} {'ratio':>6} "
              f"{'before MiB':>11} {'after MiB':>10} {'ratio':>6}")
        for case in CASES:
            results = {side: [] for side in sides}
            for _ in range(args.runs):
                for side, binary in sides.items():
                    results[side].append(measure(binary, case, report))
            wall = {side: min(r[0] for r in runs) for side, runs in results.items()}
            peak = {side: min(r[1] for r in runs) for side, runs in results.items()}
            label = f"{case[0]} {case[1]}, {case[2]} x {case[3]} B"
            print(f"{label:34} {wall['before']:9.4f} {wall['after']:9.4f} "
                  f"{wall['after'] / wall['before']:6.3f} {peak['before']:11.1f} "
                  f"{peak['after']:10.1f} {peak['after'] / peak['before']:6.3f}", flush=True)


if __name__ == "__main__":
    main()

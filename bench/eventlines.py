#!/usr/bin/env python3
"""eventlines against the awk pipeline a user would write instead, in one sitting, on a
seeded generated listing (bench/eventlines_listing.cpp, 1,000,000 lines by default). Checks
first that both print the same bytes, then times both with hyperfine (median after a warm-up)
and prints the ratio of the pipeline's time to eventlines'.

Usage: eventlines.py BIN_DIR OUT_DIR [--lines N] [--runs N]"""
import argparse
import json
import os
import subprocess
import sys

# The pipeline: the listing and the magnitudes side by side, the date and time split apart,
# everything printed with the program's own format.
AWK = ("paste -d'|' listing.txt mags.txt | awk -F'|' '{ split($2, t, /[\\/: ]+/); "
       "printf \"%02d/%02d/%02d_%02d:%02d:%02.4f_%3.3f_%3.3f_%3.3f_%3.3f\\n\", "
       "t[2], t[3], t[4], t[5], t[6], t[7], $3, $4, $5, $NF }'")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("out")
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()
    bindir = os.path.abspath(args.bindir)
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)
    subprocess.run([f"{bindir}/bench/eventlines_listing", "listing.txt", "mags.txt", str(args.lines)],
                   cwd=args.out, check=True)
    commands = {"eventlines": f"{bindir}/tools/eventlines listing.txt mags.txt", "awk pipeline": AWK}
    outputs = {name: subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=args.out, check=True,
                                    capture_output=True).stdout for name, command in commands.items()}
    if outputs["eventlines"] != outputs["awk pipeline"]:
        sys.exit("eventlines.py: eventlines and the awk pipeline print different bytes")
    results = os.path.join(args.out, "eventlines.json")
    subprocess.run(["hyperfine", "--shell", "bash", "--warmup", "1", "--runs", str(args.runs), "--style", "none",
                    "--export-json", results] +
                   [f"set -o pipefail; {command} > /dev/null" for command in commands.values()],
                   cwd=args.out, check=True, stdout=subprocess.DEVNULL)
    eventlines, awk = (r["median"] for r in json.load(open(results))["results"])
    print(f"{args.lines} lines: eventlines {eventlines:.3f} s, awk pipeline {awk:.3f} s, "
          f"ratio {awk / eventlines:.2f}")


if __name__ == "__main__":
    main()

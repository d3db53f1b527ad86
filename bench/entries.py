"""Memory and time of archives of many small entries, side by side in one sitting: the library
with its default entries and with compact ones (ZS_ENTRIES_COMPACT), libarchive's zip writer
and Python's zipfile, each writing COUNT stored entries of one byte with 7-byte names into a
pipe; and, with --tree, zipstream -0 -j 1 on COUNT empty files in 1,000 directories (with
--baseline, a second zipstream build beside it, for a before and after).

Usage: entries.py BUILD_DIR SCRATCH [--count N] [--runs R] [--tree] [--baseline BUILD_DIR]
Each figure is the best of R runs (peak resident size of the writer alone and wall time, from
GNU time). libarchive's peer is compiled here against the system's libarchive
(scripts/deps.sh --bench installs libarchive-dev)."""
import argparse
import os
import subprocess
import sys

PYZIP = """
import sys, zipfile
count = int(sys.argv[1])
with zipfile.ZipFile(sys.stdout.buffer, "w", compression=zipfile.ZIP_STORED) as z:
    for i in range(count):
        info = zipfile.ZipInfo("%07d" % i, (2021, 6, 15, 13, 45, 30))
        z.writestr(info, b"x")
"""


def measure(command, cwd=None):
    """Runs COMMAND under GNU time with its standard output into a pipe that cat drains;
    returns the writer's peak resident size in MiB and its wall time in seconds. (GNU time
    rather than wait4 from here: a child forked from Python counts Python's pages before its
    exec in its peak.)"""
    report = os.path.abspath(os.path.join(cwd or ".", ".entries-time"))
    writer = subprocess.Popen(["/usr/bin/time", "-o", report, "-f", "%M %e", *command],
                              stdout=subprocess.PIPE, cwd=cwd)
    drain = subprocess.Popen(["cat"], stdin=writer.stdout, stdout=subprocess.DEVNULL)
    writer.stdout.close()
    if writer.wait() != 0 or drain.wait() != 0:
        sys.exit(f"entries.py: {command[0]} exited with status {writer.returncode}")
    with open(report) as f:
        kib, wall = f.read().split()[-2:]
    os.remove(report)
    return int(kib) / 1024, float(wall)


def best(command, runs, cwd=None):
    results = [measure(command, cwd) for _ in range(runs)]
    return min(r[0] for r in results), min(r[1] for r in results)


def tree(scratch, count):
    """COUNT empty files in 1,000 directories under SCRATCH, made once."""
    top = f"{scratch}/empty-{count}"
    if not os.path.isdir(top):
        os.makedirs(f"{top}.part")
        per = (count + 999) // 1000
        made = 0
        for d in range(1000):
            os.mkdir(f"{top}.part/d{d:03d}")
            for f in range(per):
                if made == count:
                    break
                open(f"{top}.part/d{d:03d}/f{f:04d}", "w").close()
                made += 1
        os.rename(f"{top}.part", top)
    return top


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("scratch")
    parser.add_argument("--count", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tree", action="store_true")
    parser.add_argument("--baseline")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.makedirs(args.scratch, exist_ok=True)
    peer = f"{args.scratch}/entries_libarchive"
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(["cc", "-O2", f"{here}/entries_libarchive.c", "-larchive", "-o", peer], check=True)
    library = f"{build}/bench/zipwriter_entries"
    n = str(args.count)
    rows = [("zipwriter, default entries", [library, n]),
            ("zipwriter, compact entries (`ZS_ENTRIES_COMPACT`)", [library, n, "compact"]),
            ("libarchive's zip writer", [peer, n]),
            ("Python's zipfile", [sys.executable, "-c", PYZIP, n])]
    results = [(name, *best(command, args.runs)) for name, command in rows]
    reference = results[2]
    print(f"{args.count:,} stored entries of 1 byte, 7-byte names, into a pipe; best of {args.runs}\n")
    print("| writer | peak RSS (MiB) | / libarchive's | bytes an entry | wall (s) | / libarchive's |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, rss, wall in results:
        print(f"| {name} | {rss:.1f} | {rss / reference[1]:.2f} | {rss * 1048576 / args.count:.0f} | "
              f"{wall:.2f} | {wall / reference[2]:.2f} |")
    if not args.tree:
        return
    top = tree(args.scratch, args.count)
    one = f"{args.scratch}/one-empty-file"
    os.makedirs(one, exist_ok=True)
    open(f"{one}/f", "w").close()
    builds = [("zipstream", build)] + ([("zipstream, baseline", os.path.abspath(args.baseline))]
                                       if args.baseline else [])
    print(f"\nzipstream -q -0 -j 1 on {args.count:,} empty files in 1,000 directories, into a pipe; "
          f"best of {args.runs}; per entry: (peak - peak for one file) / entries\n")
    print("| program | peak RSS (MiB) | one file (MiB) | bytes an entry | wall (s) |")
    print("|---|---:|---:|---:|---:|")
    for name, where in builds:
        zs = f"{where}/zipstream/zipstream"
        rss, wall = best([zs, "-q", "-0", "-j", "1", os.path.basename(top)], args.runs,
                         cwd=args.scratch)
        base, _ = best([zs, "-q", "-0", "-j", "1", "f"], args.runs, cwd=one)
        print(f"| {name} | {rss:.1f} | {base:.1f} | {(rss - base) * 1048576 / args.count:.0f} | "
              f"{wall:.2f} |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""zipstream's engine at the machine's limit, in one sitting: each command run 3 times (best
kept), its output through a pipe into cat, against the limit loop (zipstream_limitloop: the
same reads, CRCs and deflate calls from N threads off one counter, writing nothing) and the
tools users would pick instead. Prints markdown tables of wall times and ratios, the scaling
of zipstream with -j, and peak resident sizes; with --plot FILE, draws the scaling as an SVG.

Usage: engine.py BIN_DIR CORPUS_DIR TINY_DIR [--runs N] [--plot FILE] [--scratch DIR] [--memory-only]
CORPUS_DIR is the scripts/bench.sh corpus (small/, large/); TINY_DIR a tree of tiny files. The
peak-RSS table also runs 300 files of 0.1-4 MiB and a sparse 1 GiB file, made once in DIR."""
import argparse
import os
import random
import re
import subprocess
import time


def cores():
    return len(os.sched_getaffinity(0))


def best(command, cwd, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(["bash", "-c", f"set -o pipefail; {command} | cat > /dev/null"], cwd=cwd,
                       check=True, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times)


def peak(command, cwd, pre=""):
    """Peak resident size in MiB, from GNU time."""
    out = subprocess.run(["bash", "-c", f"{pre} /usr/bin/time -f 'peak %M' {command} > /dev/null"], cwd=cwd,
                         check=True, stderr=subprocess.PIPE, text=True).stderr
    return int(re.findall(r"peak (\d+)", out)[-1]) / 1024


# The memory bound stated in the README and zipstream(1), at the default level.
BASE, PERWORKER, PERENTRY = 17, 10, 0.1  # MiB, MiB, KB


def memoryinputs(scratch):
    """The inputs of the peak-RSS table not in the corpus, made once under SCRATCH: 300 files
    of 0.1 to 4 MiB (random bytes, words and a repeating pattern, a third each, seeded) and a
    sparse 1 GiB file."""
    mixed, sparse = f"{scratch}/mixed", f"{scratch}/sparse-1g"
    if not os.path.isdir(mixed):
        os.makedirs(f"{mixed}.part", exist_ok=True)
        r = random.Random(28)
        words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) + b" "
                 for _ in range(2000)]
        for i in range(300):
            size = r.randint(100 * 1024, 4 * 1024 * 1024)
            if i % 3 == 0:
                data = r.randbytes(size)
            elif i % 3 == 1:
                data = b"".join(r.choice(words) for _ in range(size // 4 + 1))[:size]
            else:
                data = (bytes(range(256)) * (size // 256 + 1))[:size]
            with open(f"{mixed}.part/f{i:03d}", "wb") as f:
                f.write(data)
        os.rename(f"{mixed}.part", mixed)
    if not os.path.exists(sparse):
        with open(sparse, "wb") as f:
            f.truncate(1 << 30)
    return mixed, sparse


def table(title, rows, ref):
    print(f"\n### {title}\n")
    print("| command | best of runs (s) | zipstream's speed-up |")
    print("|---|---:|---:|")
    for name, t in rows:
        print(f"| `{name}` | {t:.3f} | {t / ref:.2f} |" if ref else f"| `{name}` | {t:.3f} | |")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bindir")
    p.add_argument("corpus")
    p.add_argument("tiny")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--plot")
    p.add_argument("--scratch", help="where the peak-RSS inputs are made (default: CORPUS-engine)")
    p.add_argument("--memory-only", action="store_true", help="only the peak-RSS table")
    a = p.parse_args()
    zs = os.path.abspath(f"{a.bindir}/zipstream/zipstream")
    limit = os.path.abspath(f"{a.bindir}/bench/zipstream_limitloop")
    n = cores()
    corpus = os.path.abspath(a.corpus)
    tinyparent, tinyname = os.path.split(os.path.abspath(a.tiny))

    def run(rows, cwd):
        return [(name, best(cmd, cwd, a.runs)) for name, cmd in rows]

    if a.memory_only:
        return memorytable(zs, corpus, os.path.abspath(a.scratch or f"{corpus}-engine"), n)
    print(f"{n} CPUs; each time the best of {a.runs}, output piped into cat.")
    rows = run([("zipstream -q small", f"{zs} -q small"),
                ("zipstream -q -j 1 small", f"{zs} -q -j 1 small"),
                ("limit loop", f"{limit} small"),
                ("zip -q -r -6 - small", "zip -q -r -6 - small"),
                ("7zz (default threads)", "7zz a -tzip -bd -so -an small")], corpus)
    table("Tree, deflated (ratio: the command's time / zipstream's)", rows, rows[0][1])
    print(f"\nzipstream reaches {rows[2][1] / rows[0][1]:.2f} of the limit loop; "
          f"-j 1 is {rows[3][1] / rows[1][1]:.2f}x zip.")

    rows = run([("zipstream -q tiny", f"{zs} -q {tinyname}"),
                ("zipstream -q -j 1 tiny", f"{zs} -q -j 1 {tinyname}"),
                ("limit loop", f"{limit} {tinyname}"),
                ("zip -q -r - tiny", f"zip -q -r - {tinyname}")], tinyparent)
    table("Tiny files (ratio: the command's time / zipstream's)", rows, rows[0][1])

    print("\n### Each large file, deflated, against pigz at the same thread count\n")
    print("| file | zipstream -j N (s) | pigz -K -6 -p N (s) | speed-up | size / zip's |")
    print("|---|---:|---:|---:|---:|")
    for f in sorted(os.listdir(f"{corpus}/large")):
        path = f"large/{f}"
        z = best(f"{zs} -q -j {n} {path}", corpus, a.runs)
        g = best(f"pigz -K -6 -p {n} -c {path}", corpus, a.runs)
        zsize = int(subprocess.run(["bash", "-c", f"{zs} -q {path} | wc -c"], cwd=corpus,
                                   capture_output=True, text=True).stdout)
        zipsize = int(subprocess.run(["bash", "-c", f"zip -q -6 - {path} | wc -c"], cwd=corpus,
                                     capture_output=True, text=True).stdout)
        print(f"| {f} | {z:.3f} | {g:.3f} | {g / z:.2f} | {zsize / zipsize:.4f} |")

    store = "bsdtar --format zip --options zip:compression=store -cf -"
    rows = run([("zipstream -q -0 small", f"{zs} -q -0 small"),
                ("bsdtar stored small", f"{store} small"),
                ("zipstream -q -0 large", f"{zs} -q -0 large"),
                ("bsdtar stored large", f"{store} large"),
                ("cat large/*", "cat large/*")], corpus)
    table("Stored, through a pipe", rows, None)
    print(f"\nTree: {rows[1][1] / rows[0][1]:.2f}x bsdtar; large: {rows[3][1] / rows[2][1]:.2f}x "
          f"bsdtar, {rows[4][1] / rows[2][1]:.2f}x cat.")

    threads = [j for j in (1, 2, 4, 8, 15) if j <= max(n, 1)]
    big = f"large/{sorted(os.listdir(f'{corpus}/large'))[0]}"
    scaling = {}
    print(f"\n### Scaling: wall time (s) at -j\n\n| -j | tree | {big} | limit loop, tree |")
    print("|---:|---:|---:|---:|")
    for j in threads:
        t = best(f"{zs} -q -j {j} small", corpus, a.runs)
        b = best(f"{zs} -q -j {j} {big}", corpus, a.runs)
        lim = best(f"{limit} -j {j} small", corpus, a.runs)
        scaling[j] = (t, b, lim)
        print(f"| {j} | {t:.3f} | {b:.3f} | {lim:.3f} |")

    memorytable(zs, corpus, os.path.abspath(a.scratch or f"{corpus}-engine"), n)

    if a.plot:
        svgplot(scaling, big, a.runs, a.plot)


def memorytable(zs, corpus, scratch, n):
    """Peak resident sizes at -j 1, 4, 8 and the default, each against the stated bound."""
    _, sparse = memoryinputs(scratch)
    workers = (1, 4, 8, n)
    print("\n### Peak resident size against the stated bound (MiB)\n\n"
          f"Each cell: peak / bound, the bound {BASE} MiB + {PERWORKER} MiB a worker + "
          f"{PERENTRY} KB an entry.\n\n| input | entries | " +
          " | ".join(f"-j {j}" for j in workers[:3]) + f" | default ({n}) |\n|---|---:|---:|---:|---:|---:|")
    gib = "head -c 1073741824 /dev/zero |"
    for name, pre, path, cwd in (("tree", "", "small", corpus), ("large files", "", "large", corpus),
                                 ("300 files of 0.1-4 MiB", "", "mixed", scratch),
                                 ("a 1 GiB file (sparse)", "", os.path.basename(sparse), scratch),
                                 ("1 GiB of standard input", gib, "-", corpus)):
        target = f"{cwd}/{path}"
        entries = sum(1 + len(fs) for _, _, fs in os.walk(target)) if os.path.isdir(target) else 1
        sizes = [peak(f"{zs} -q -j {j} {path}", cwd, pre) for j in workers[:3]] + \
            [peak(f"{zs} -q {path}", cwd, pre)]
        bounds = [BASE + PERWORKER * j + PERENTRY * entries / 1024 for j in workers]
        print(f"| {name} | {entries} | " +
              " | ".join(f"{s:.0f} / {b:.0f}" for s, b in zip(sizes, bounds)) + " |")


def svgplot(scaling, big, runs, path):
    """The scaling table as an SVG line chart (no plotting library needed)."""
    js = sorted(scaling)
    series = [("tree (20,000 files)", 0, "#1f77b4"), (big, 1, "#d62728"), ("limit loop, tree", 2, "#7f7f7f")]
    top = max(max(v) for v in scaling.values()) * 1.1
    w, h, left, bottom, right, up = 560, 340, 60, 40, 20, 20
    x = lambda i: left + (w - left - right) * i / max(len(js) - 1, 1)
    y = lambda t: h - bottom - (h - bottom - up) * t / top
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" font-size="12">',
           f'<rect width="{w}" height="{h}" fill="white"/>',
           f'<line x1="{left}" y1="{h - bottom}" x2="{w - right}" y2="{h - bottom}" stroke="black"/>',
           f'<line x1="{left}" y1="{up}" x2="{left}" y2="{h - bottom}" stroke="black"/>',
           f'<text x="{w / 2}" y="{h - 8}" text-anchor="middle">-j (threads)</text>',
           f'<text x="14" y="{h / 2}" transform="rotate(-90 14 {h / 2})" text-anchor="middle">wall time (s), best of {runs}</text>']
    for i, j in enumerate(js):
        out.append(f'<text x="{x(i)}" y="{h - bottom + 16}" text-anchor="middle">{j}</text>')
    for k in range(5):
        t = top * k / 4
        out.append(f'<text x="{left - 6}" y="{y(t) + 4}" text-anchor="end">{t:.2f}</text>')
        out.append(f'<line x1="{left}" y1="{y(t)}" x2="{w - right}" y2="{y(t)}" stroke="#ddd"/>')
    for n, (label, col, colour) in enumerate(series):
        pts = " ".join(f"{x(i):.1f},{y(scaling[j][col]):.1f}" for i, j in enumerate(js))
        dash = ' stroke-dasharray="5,4"' if col == 2 else ""
        out.append(f'<polyline points="{pts}" fill="none" stroke="{colour}" stroke-width="2"{dash}/>')
        for i, j in enumerate(js):
            out.append(f'<circle cx="{x(i):.1f}" cy="{y(scaling[j][col]):.1f}" r="3" fill="{colour}"/>')
        out.append(f'<text x="{w - right - 170}" y="{up + 14 + 16 * n}" fill="{colour}">{label}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

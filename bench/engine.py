#!/usr/bin/env python3
"""zipstream's engine at the machine's limit, in one sitting: each command run 3 times (best
kept), its output through a pipe into cat, against the limit loop (zipstream_limitloop: the
same reads, CRCs and deflate calls from N threads off one counter, writing nothing) and the
tools users would pick instead. Prints markdown tables of wall times and ratios, the scaling
of zipstream with -j, and peak resident sizes; with --plot FILE, draws the scaling as an SVG.

Usage: engine.py BIN_DIR CORPUS_DIR TINY_DIR [--runs N] [--plot FILE]
CORPUS_DIR is the scripts/bench.sh corpus (small/, large/); TINY_DIR a tree of tiny files."""
import argparse
import os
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
    a = p.parse_args()
    zs = os.path.abspath(f"{a.bindir}/zipstream/zipstream")
    limit = os.path.abspath(f"{a.bindir}/bench/zipstream_limitloop")
    n = cores()
    corpus = os.path.abspath(a.corpus)
    tinyparent, tinyname = os.path.split(os.path.abspath(a.tiny))

    def run(rows, cwd):
        return [(name, best(cmd, cwd, a.runs)) for name, cmd in rows]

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

    print("\n### Peak resident size (MiB)\n\n| input | " + " | ".join(f"-j {j}" for j in (1, 4, 8)) +
          " | default |\n|---|---:|---:|---:|---:|")
    gib = "head -c 1073741824 /dev/zero |"
    for name, pre, path in (("tree", "", "small"), ("large files", "", "large"),
                            ("1 GiB of standard input", gib, "-")):
        sizes = [peak(f"{zs} -q -j {j} {path}", corpus, pre) for j in (1, 4, 8)] + \
            [peak(f"{zs} -q {path}", corpus, pre)]
        print(f"| {name} | " + " | ".join(f"{s:.0f}" for s in sizes) + " |")

    if a.plot:
        svgplot(scaling, big, a.runs, a.plot)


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

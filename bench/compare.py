#!/usr/bin/env python3
"""Runs zipstream (at its default thread count and at -j 1) and the tools users would pick
instead on the benchmark corpus, in one sitting: Info-ZIP zip, bsdtar, Python's zipfile, 7-Zip's
zip format (single-threaded and with its default threads, at its default level -mx=5, the one
that matches deflate level 6), pigz -K (a one-entry ZIP of a single file, as many threads as
zipstream's default) and the single-stream raw zlib loop. Every archive goes to
a pipe. Records wall time (hyperfine), CPU time and peak resident size (GNU time) and output
size, prints the ratios of each to zipstream, and writes results.json, tables.md and chart.png.

Usage: compare.py BIN_DIR CORPUS_DIR OUT_DIR [--runs N] [--quick]"""
import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))


def cores():
    return len(os.sched_getaffinity(0))


def tools(bindir, store, isdir):
    s0 = " -0" if store else ""
    return [
        ("zipstream", f"{bindir}/zipstream/zipstream -q{s0} INPUT"),
        ("zipstream -j 1", f"{bindir}/zipstream/zipstream -q -j 1{s0} INPUT"),
        ("raw zlib loop", f"{bindir}/bench/zipwriter_rawloop{s0} INPUT"),
        ("zip", f"zip -q -r{s0} - INPUT"),
        ("bsdtar", "bsdtar --format zip" + (" --options zip:compression=store" if store else "") + " -cf - INPUT"),
        ("python zipfile", f"python3 {here}/pyzip.py{s0} INPUT"),
    ] + ([] if store else [  # 7-Zip writes stored ZIP archives only to files (E_NOTIMPL on a pipe)
        ("7z -mmt=1", "7zz a -tzip -mmt=1 -bd -so -an INPUT"),
        ("7z default", "7zz a -tzip -bd -so -an INPUT"),
    ]) + ([] if store or isdir else [  # pigz archives one file, not a tree
        (f"pigz -p {cores()}", f"pigz -K -6 -p {cores()} -c INPUT"),
    ])


def measure(command, cwd, runs):
    """Wall time from hyperfine; CPU, peak RSS and output size from one more run."""
    piped = f"set -o pipefail; {command} | cat > /dev/null"
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["hyperfine", "--shell", "bash", "--warmup", "1", "--runs", str(runs), "--style", "none",
                        "--export-json", out.name, piped], cwd=cwd, check=True,
                       stdout=subprocess.DEVNULL)
        wall = json.load(open(out.name))["results"][0]["median"]
    timed = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "bash", "-o", "pipefail", "-c", f"{command} | wc -c"],
                           cwd=cwd, check=True, capture_output=True, text=True)
    user, system, rss = timed.stderr.split()[-3:]
    return {"wall": wall, "cpu": float(user) + float(system), "rss_kib": int(rss),
            "bytes": int(timed.stdout.strip())}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("corpus")
    ap.add_argument("out")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    bindir = os.path.abspath(args.bindir)
    os.makedirs(args.out, exist_ok=True)
    inputs = [f"large/{k}.dat" for k in ("text", "binary", "wave32", "wavetext", "random")] + ["small"]
    results = []
    for store in (False, True):
        for inp in inputs:
            row = {"input": inp, "mode": "stored" if store else "deflated", "tools": {}}
            for name, command in tools(bindir, store, os.path.isdir(os.path.join(args.corpus, inp))):
                cmd = command.replace("INPUT", shlex.quote(inp))
                row["tools"][name] = measure(cmd, args.corpus, args.runs)
                print(f"{row['mode']:8} {inp:18} {name:15} {row['tools'][name]['wall']:8.3f} s",
                      file=sys.stderr)
            results.append(row)
    json.dump(results, open(os.path.join(args.out, "results.json"), "w"), indent=1)
    write_tables(results, os.path.join(args.out, "tables.md"))
    write_chart(results, args.out)
    print(open(os.path.join(args.out, "tables.md")).read())


def toolnames(rows):
    names = []
    for row in rows:
        names += [n for n in row["tools"] if n not in names]
    return names


def write_tables(results, path):
    lines = [f"Machine: {cores()} cores (sched_getaffinity); zipstream's default runs that many threads."]
    for mode in ("deflated", "stored"):
        names = toolnames([r for r in results if r["mode"] == mode])
        lines.append(f"\n### {mode.capitalize()}: wall time of each tool / zipstream's (lower is faster)\n")
        lines.append("| input | zipstream (s) | " + " | ".join(names[1:]) + " |")
        lines.append("|---" * (len(names) + 1) + "|")
        for row in (r for r in results if r["mode"] == mode):
            base = row["tools"]["zipstream"]["wall"]
            cells = [f"{row['tools'][n]['wall'] / base:.2f}" if n in row["tools"] else "-" for n in names[1:]]
            lines.append(f"| {row['input']} | {base:.3f} | " + " | ".join(cells) + " |")
        lines.append(f"\n{mode.capitalize()}: CPU time ratio, peak RSS (MiB) and output size ratio to zipstream\n")
        lines.append("| input | " + " | ".join(names) + " |")
        lines.append("|---" * (len(names) + 1) + "|")
        for row in (r for r in results if r["mode"] == mode):
            z = row["tools"]["zipstream"]
            cells = []
            for n in names:
                if n not in row["tools"]:
                    cells.append("-")
                    continue
                t = row["tools"][n]
                cells.append(f"{t['cpu'] / max(z['cpu'], 1e-3):.2f} / {t['rss_kib'] / 1024:.1f} / "
                             f"{t['bytes'] / z['bytes']:.3f}")
            lines.append(f"| {row['input']} | " + " | ".join(cells) + " |")
    open(path, "w").write("\n".join(lines) + "\n")


def write_chart(results, out):
    names = toolnames([r for r in results if r["mode"] == "deflated"])
    data = os.path.join(out, "chart.dat")
    with open(data, "w") as f:
        f.write("input " + " ".join(f'"{n}"' for n in names) + "\n")
        for row in results:
            if row["mode"] != "deflated":
                continue
            base = row["tools"]["zipstream"]["wall"]
            label = row["input"].replace("large/", "").replace(".dat", "")
            f.write(f'"{label}" ' + " ".join(f"{row['tools'][n]['wall'] / base:.3f}" if n in row["tools"] else "?"
                                            for n in names) + "\n")
    script = f"""
set terminal pngcairo size 1100,520 font "sans,11"
set output "{os.path.join(out, 'chart.png')}"
set title "Deflated archives: wall time relative to zipstream (1.0), lower is faster; {cores()} cores"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set datafile missing "?"
set logscale y
set yrange [0.5:*]
set grid ytics
set key outside right top
set ylabel "time / zipstream's time"
plot for [i=2:{len(names) + 1}] "{data}" using i:xtic(1) title columnheader(i)
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()

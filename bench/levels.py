#!/usr/bin/env python3
"""zipstream's levels on the large files of the benchmark corpus, in one sitting: wall time
(hyperfine, fastest of --runs) and compressed size at each level 1 to 9 at the default thread
count, against libdeflate compressing each file whole in one call (levels 6 and 12, the sizes
zipstream's blocks give up a little of) and 7-Zip's zip at its default -mx=5 with its default
threads. --baseline adds another zipstream build at -6 and -9 (an earlier release, say) for
the speed and size it had. Sizes are those of the entry's compressed data, headers left out.
Writes levels.json and levels.md into OUT_DIR.

Usage: levels.py BIN_DIR CORPUS_DIR OUT_DIR [--runs N] [--baseline ZIPSTREAM]"""
import argparse
import ctypes
import json
import os
import shlex
import subprocess
import sys
import tempfile
import zipfile

kinds = ("text", "binary", "wave32", "wavetext", "random")


def wholesize(path, level):
    """libdeflate's raw deflate of the whole file in one call, through its shared library."""
    lib = ctypes.CDLL("libdeflate.so.0")
    lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
    lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
    lib.libdeflate_deflate_compress_bound.restype = ctypes.c_size_t
    lib.libdeflate_deflate_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.libdeflate_deflate_compress.restype = ctypes.c_size_t
    lib.libdeflate_deflate_compress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                ctypes.c_void_p, ctypes.c_size_t]
    lib.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
    data = open(path, "rb").read()
    c = lib.libdeflate_alloc_compressor(level)
    bound = lib.libdeflate_deflate_compress_bound(c, len(data))
    out = ctypes.create_string_buffer(bound)
    size = lib.libdeflate_deflate_compress(c, data, len(data), out, bound)
    lib.libdeflate_free_compressor(c)
    return size


def measure(command, cwd, runs):
    """Fastest wall time of `runs` (after a warm-up), and the entry's compressed size from one
    more run into a file."""
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "h.json")
        subprocess.run(["hyperfine", "--shell", "bash", "--warmup", "1", "--runs", str(runs),
                        "--style", "none", "--export-json", report,
                        f"set -o pipefail; {command} | cat > /dev/null"],
                       cwd=cwd, check=True, stdout=subprocess.DEVNULL)
        wall = min(json.load(open(report))["results"][0]["times"])
        archive = os.path.join(tmp, "a.zip")
        subprocess.run(["bash", "-o", "pipefail", "-c", f"{command} > {shlex.quote(archive)}"],
                       cwd=cwd, check=True)
        size = zipfile.ZipFile(archive).infolist()[0].compress_size
    return {"wall": wall, "bytes": size}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("corpus")
    ap.add_argument("out")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--baseline")
    args = ap.parse_args()
    zipstream = os.path.join(os.path.abspath(args.bindir), "zipstream", "zipstream")
    os.makedirs(args.out, exist_ok=True)
    tools = [(f"-{n}", f"{zipstream} -q -{n} INPUT") for n in range(1, 10)]
    if args.baseline:
        base = os.path.abspath(args.baseline)
        tools += [("baseline -6", f"{base} -q -6 INPUT"), ("baseline -9", f"{base} -q -9 INPUT")]
    tools.append(("7z -mx=5", "7zz a -tzip -mx=5 -bd -so -an INPUT"))
    results = []
    for kind in kinds:
        inp = f"large/{kind}.dat"
        path = os.path.join(args.corpus, inp)
        row = {"input": inp, "size": os.path.getsize(path),
               "whole": {"6": wholesize(path, 6), "12": wholesize(path, 12)}, "tools": {}}
        for name, command in tools:
            row["tools"][name] = measure(command.replace("INPUT", shlex.quote(inp)), args.corpus,
                                         args.runs)
            print(f"{inp:18} {name:12} {row['tools'][name]['wall']:8.3f} s "
                  f"{row['tools'][name]['bytes']:>10}", file=sys.stderr)
        results.append(row)
    json.dump(results, open(os.path.join(args.out, "levels.json"), "w"), indent=1)
    write_tables(results, os.path.join(args.out, "levels.md"), bool(args.baseline))


def write_tables(results, path, baseline):
    names = [r["input"].split("/")[1].split(".")[0] for r in results]
    lines = [f"Machine: {len(os.sched_getaffinity(0))} cores (sched_getaffinity); "
             "zipstream runs that many threads.", "",
             "Each level: wall time in seconds (fastest run) / compressed size as a share of the input", "",
             "| level | " + " | ".join(names) + " |", "|---" * (len(names) + 1) + "|"]
    for n in range(1, 10):
        cells = [f"{r['tools'][f'-{n}']['wall']:.3f} / {r['tools'][f'-{n}']['bytes'] / r['size']:.3f}"
                 for r in results]
        lines.append(f"| -{n} | " + " | ".join(cells) + " |")
    lines += ["", "Against the whole-file sizes and 7-Zip: size ratios, and wall-time ratios "
              "(other / zipstream, so above 1 is zipstream faster)", "",
              "| input | -6 / libdeflate 6 whole | -9 / libdeflate 12 whole | -9 / 7z -mx=5 | "
              "7z time / -9 time |" + (" baseline -6 time / -6 time | baseline -6 size / -6 size |"
                                       " baseline -9 size / -9 size |" if baseline else ""),
              "|---|---|---|---|---|" + ("---|---|---|" if baseline else "")]
    for r, name in zip(results, names):
        t = r["tools"]
        cells = [f"{t['-6']['bytes'] / r['whole']['6']:.4f}", f"{t['-9']['bytes'] / r['whole']['12']:.4f}",
                 f"{t['-9']['bytes'] / t['7z -mx=5']['bytes']:.4f}", f"{t['7z -mx=5']['wall'] / t['-9']['wall']:.1f}"]
        if baseline:
            cells += [f"{t['baseline -6']['wall'] / t['-6']['wall']:.2f}",
                      f"{t['baseline -6']['bytes'] / t['-6']['bytes']:.3f}",
                      f"{t['baseline -9']['bytes'] / t['-9']['bytes']:.3f}"]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    open(path, "w").write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What a known length costs: zipstream's --size and --range on a bundle of mixed data, stored
and deflated, with the cache of compressed forms warm and cold, and whole deflated downloads
through archive.cgi behind lighttpd, with a length against the chunked answer without one.

Usage: lengths.py BUILD_DIR [--mib N] [--small N] [--runs N]

The bundle is bench/corpus.cpp's: one file of N MiB of each of its five kinds (text, binary,
32-bit samples, samples as text, random) and a tree of small files (1 to 8 KiB, mixed kinds).
Each pair of commands compared runs alternately, --runs times, in one sitting, with every
file in the page cache (a warm-up run each); the figures are medians, and ratios of two medians
taken side by side.
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

import webserver

def timed(args, cwd=None, before=None):
    if before:
        before()
    start = time.monotonic()
    r = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd)
    took = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("%s: exit %d: %s" % (" ".join(args), r.returncode, r.stderr.decode()))
    return took


def side_by_side(runs, *commands):
    """Median seconds of each (args, cwd, before) command, the commands run in turn."""
    for args, cwd, before in commands:
        timed(args, cwd, before)  # warm-up
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, (args, cwd, before) in enumerate(commands):
            times[i].append(timed(args, cwd, before))
    return [statistics.median(t) for t in times]


def output(args, cwd):
    return subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.PIPE).stdout.decode()


def offsets(archive, name):
    """The first and last byte of the MiB in the middle of entry `name`'s data."""
    with zipfile.ZipFile(archive) as z, open(archive, "rb") as f:
        info = z.getinfo(name)
        f.seek(info.header_offset + 26)
        namelength, extralength = struct.unpack("<HH", f.read(4))
    start = info.header_offset + 30 + namelength + extralength + info.compress_size // 2
    return start, start + 1048575


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--mib", type=int, default=180, help="MiB of each of the five kinds")
    p.add_argument("--small", type=int, default=20000, help="small files")
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    zipstream = os.path.abspath(os.path.join(a.build, "zipstream", "zipstream"))
    cgi = os.path.abspath(os.path.join(a.build, "examples", "http", "archive.cgi"))
    corpus = os.path.abspath(os.path.join(a.build, "bench", "zipwriter_corpus"))
    # In the system's temporary folder, not beside the build (webserver.py says why).
    tmp = tempfile.mkdtemp(prefix="lengths-bench-")
    servers = []
    try:
        zipstream, cgi = webserver.stage(tmp, zipstream, cgi)
        data = os.path.join(tmp, "data")
        os.mkdir(data)
        subprocess.run([corpus, os.path.join(data, "bundle"), str(a.mib), str(a.small)],
                       check=True)
        bundle = sum(os.path.getsize(os.path.join(d, f))
                     for d, _, fs in os.walk(os.path.join(data, "bundle")) for f in fs)
        cache = os.path.join(tmp, "cache")
        os.mkdir(cache)
        q = ["-q"]
        stored, deflated = int(output([zipstream, "--size", "-0"] + q + ["bundle"], data)), 0
        # The ordinary run fills the cache; from then on it is warm.
        subprocess.run([zipstream] + q + ["--cache", cache, "-o", os.path.join(tmp, "d.zip"),
                                          "bundle"], cwd=data, check=True)
        subprocess.run([zipstream, "-0"] + q + ["--cache", cache, "-o",
                                                os.path.join(tmp, "s.zip"), "bundle"],
                       cwd=data, check=True)
        deflated = os.path.getsize(os.path.join(tmp, "d.zip"))
        warm = ["--cache", cache]
        empty = os.path.join(tmp, "empty")

        def emptied():
            shutil.rmtree(empty, ignore_errors=True)
            os.mkdir(empty)

        def run(args, before=None):
            return ([zipstream] + q + args + ["bundle"], data, before)

        rows = []
        fast = max(a.runs, 15)  # commands of a fraction of a second: more runs against noise
        t = side_by_side(fast, run(["--size", "-0"] + warm), run(["--size"] + warm))
        rows.append(("deflated --size, cache warm / stored --size", t[1], t[0]))
        t = side_by_side(fast, run(["-0", "--range", "%d-" % (stored - 1048576)] + warm),
                         run(["--range", "%d-" % (deflated - 1048576)] + warm))
        rows.append(("last MiB, deflated, cache warm / stored, cache warm", t[1], t[0]))
        # A MiB in the middle of the text file's data: its blocks alone are compressed.
        middle = [offsets(os.path.join(tmp, n), "bundle/large/text.dat")
                  for n in ("s.zip", "d.zip")]
        t = side_by_side(fast, run(["-0", "--range", "%d-%d" % middle[0]] + warm),
                         run(["--range", "%d-%d" % middle[1]] + warm))
        rows.append(("a MiB inside a large file, deflated, cache warm / stored", t[1], t[0]))
        t = side_by_side(a.runs, run(["-o", "/dev/null"]),
                         run(["--size", "--cache", empty], emptied))
        rows.append(("deflated --size, cache cold (filling it) / the run into /dev/null",
                     t[1], t[0]))
        t = side_by_side(a.runs, run(["-o", "/dev/null"]), run(["--size"]))
        rows.append(("deflated --size, no cache / the run into /dev/null", t[1], t[0]))

        # Whole deflated downloads: as they were, chunked without a length (no cache: every
        # answer is cold), against one with a length and the cache warm, and cold.
        chunked = webserver.start(tmp, "chunked", zipstream, cgi, data,
                                  {"ARCHIVE_COLD": '"chunked"', "ARCHIVE_CACHE": '""'})
        length = webserver.start(tmp, "length", zipstream, cgi, data)
        servers = [chunked[1], length[1]]
        curl = ["curl", "-sS", "-f", "-o", "/dev/null"]
        url = "http://127.0.0.1:%d/archive.cgi?dir=bundle"
        lengthcache = os.path.join(length[3], "cache")
        timed(curl + [url % length[0]])  # fills the server's cache
        t = side_by_side(a.runs, (curl + [url % chunked[0]], None, None),
                         (curl + [url % length[0]], None, None))
        rows.append(("download with a length, cache warm / chunked without one", t[1], t[0]))
        t2 = side_by_side(a.runs, (curl + [url % chunked[0]], None, None),
                          (curl + [url % length[0]], None,
                           lambda: shutil.rmtree(lengthcache, ignore_errors=True)))
        rows.append(("download with a length, cache cold / chunked without one", t2[1], t2[0]))

        print("bundle: %d files, %d bytes; stored archive %d bytes, deflated (-6) %d; "
              "median of %d runs each (%d for the first three), side by side" % (
                  a.small + 5, bundle, stored, deflated, a.runs, fast))
        print("| measured | seconds | against | ratio |")
        print("|---|---|---|---|")
        for what, x, y in rows:
            print("| %s | %.3f | %.3f | %.2f |" % (what, x, y, x / y))
    finally:
        for s in servers:
            s.terminate()
            s.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

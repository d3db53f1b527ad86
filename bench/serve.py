#!/usr/bin/env python3
"""archive.cgi behind lighttpd against lighttpd serving the same archive as a static file, and
what a range near the end of a stored archive costs with and without zipstream's CRC cache.

Usage: serve.py BUILD_DIR [--mib N] [--runs N]

One lighttpd with the project's configuration serves both: the data tree through archive.cgi
(store=1) and, from its document root, the archive that the CGI sends, written beforehand by
zipstream -0. Every download is curl to /dev/null over loopback; the figures are medians of
--runs runs in one sitting, with every file in the page cache (one warm-up run each).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import webserver

def timed(args):
    start = time.monotonic()
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("%s: exit %d: %s" % (" ".join(args), r.returncode, r.stderr.decode()))
    return took, r.stdout.decode()


def median(args, runs):
    timed(args)  # warm-up
    return statistics.median(timed(args)[0] for _ in range(runs))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--mib", type=int, default=1024)
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    zipstream = os.path.abspath(os.path.join(a.build, "zipstream", "zipstream"))
    cgi = os.path.abspath(os.path.join(a.build, "examples", "http", "archive.cgi"))
    # In the system's temporary folder, not beside the build (webserver.py says why).
    tmp = tempfile.mkdtemp(prefix="serve-bench-")
    server = None
    try:
        zipstream, cgi = webserver.stage(tmp, zipstream, cgi)
        data = os.path.join(tmp, "data")
        os.mkdir(data)
        # A 1 GiB bundle: one large file (streamed entry) and a few small ones.
        os.mkdir(os.path.join(data, "bundle"))
        with open(os.path.join(data, "bundle", "trace.bin"), "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(a.mib):
                f.write(block[i % 251:] + block[:i % 251])
        for i in range(10):
            with open(os.path.join(data, "bundle", "meta%d.txt" % i), "wb") as f:
                f.write(b"station %d\n" % i * 100)
        port, server, doc, log = webserver.start(tmp, "serve", zipstream, cgi, data)
        with open(os.path.join(doc, "bundle.zip"), "wb") as f:
            subprocess.run([zipstream, "-0", "-q", "bundle"], cwd=data, stdout=f, check=True)
        size = os.path.getsize(os.path.join(doc, "bundle.zip"))
        base = "http://127.0.0.1:%d/" % port
        curl = ["curl", "-sS", "-f", "-o", "/dev/null"]
        static = median(curl + [base + "bundle.zip"], a.runs)
        cached = os.path.join(log, "cache")
        shutil.rmtree(cached, ignore_errors=True)
        dynamic = median(curl + [base + "archive.cgi?dir=bundle&store=1"], a.runs)
        # The last MiB: the central directory needs every CRC.
        tail = ["-H", "Range: bytes=%d-" % (size - 1048576)]
        def cold():
            shutil.rmtree(cached, ignore_errors=True)
            return timed(curl + tail + [base + "archive.cgi?dir=bundle&store=1"])[0]
        cold()
        nocache = statistics.median(cold() for _ in range(a.runs))
        timed(curl + [base + "archive.cgi?dir=bundle&store=1"])  # fills the cache
        withcache = median(curl + tail + [base + "archive.cgi?dir=bundle&store=1"], a.runs)
        statictail = median(curl + tail + [base + "bundle.zip"], a.runs)
        rows = [
            ("whole archive, lighttpd static file", static),
            ("whole archive, archive.cgi store=1", dynamic),
            ("last MiB, lighttpd static file", statictail),
            ("last MiB, archive.cgi, no CRC cache", nocache),
            ("last MiB, archive.cgi, CRC cache warm", withcache),
        ]
        print("%d MiB archive (%d bytes), median of %d runs, seconds and ratio to the static "
              "whole download" % (a.mib, size, a.runs))
        for what, t in rows:
            print("| %-40s | %8.3f | %6.2f |" % (what, t, t / static))
        print("archive.cgi whole / static whole: %.2f" % (dynamic / static))
        print("last MiB without cache / with cache: %.1f" % (nocache / withcache))
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

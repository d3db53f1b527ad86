#!/usr/bin/env python3
"""Stored archives from archive.cgi behind a real lighttpd as HTTP representations: downloads
cut and resumed by curl, wget and aria2c, Range and the conditional headers, and files that
change under the server.

Usage: test_ranges.py CASE ARCHIVE_CGI ZIPSTREAM LIGHTTPD_CONF HOOK
CASE is one of: resume, ranges, changes. HOOK is the library of tests/zipstream/hook.c, which
zipstream runs preloaded for the requests that set its variables, so that a file changes at a
fixed point (just before zipstream's first read of it) instead of at a moment raced for.
"""
import os
import re
import shlex
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import (Site, TIMEOUT, check_runs_ended, curl_args, drive, fail, fetch,  # noqa: E402
                     read_response, verify_archive)

MIB = 1048576
QUERY = "dir=bundle&store=1"


def hooked_site(site, hook):
    """zipstream runs with the hook preloaded and the variables of site.hookenv, if set."""
    hook = site.stage(hook)  # a copy that the server's user can load
    site.hookfile = os.path.join(site.tmp, "hook.env")
    with open(site.wrapper) as f:
        text = f.read()
    head, rest = text.split("\n", 1)
    with open(site.wrapper, "w") as f:
        f.write(head + '\n[ -r "%s" ] && . "%s"\n' % (site.hookfile, site.hookfile) + rest)

    def hookenv(variables):
        if not variables:
            if os.path.exists(site.hookfile):
                os.unlink(site.hookfile)
            return
        with open(site.hookfile, "w") as f:
            f.write("export LD_PRELOAD=%s\n" % shlex.quote(hook))
            # A sanitized zipstream must accept a library preloaded before its own runtime.
            f.write("export ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"\n")
            for k, v in variables.items():
                f.write("export %s=%s\n" % (k, shlex.quote(v)))
    site.hookenv = hookenv


def bundle(site):
    """Small files, a file of three 1 MiB pieces and one past the whole-file budget (so that
    its entry is streamed, with a data descriptor), and an empty directory."""
    site.put("bundle/a.txt", b"station list\n" * 40)
    site.put("bundle/empty", b"")
    site.put("bundle/sub/three.bin", os.urandom(2 * MIB + 1000))
    site.put("bundle/sub/z.bin", os.urandom(5 * MIB + 333))
    os.makedirs(os.path.join(site.data, "bundle", "hollow"))


def whole(site, name="whole.zip"):
    code, fields, data = fetch(site, QUERY, name)
    if code != 200 or fields.get("content-length") != str(len(data)):
        fail("whole download: %d %r" % (code, fields))
    verify_archive(os.path.join(site.out, name), site.tree("bundle"))
    return fields, data


def cuts(data):
    """Offsets inside a local header, inside data, inside the central directory."""
    path = "/tmp/cuts-%d.zip" % os.getpid()
    with open(path, "wb") as f:
        f.write(data)
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        start = z.start_dir
    os.unlink(path)
    big = max(infos, key=lambda i: i.file_size)
    return [("local header", infos[2].header_offset + 10),
            ("data", big.header_offset + 3 * MIB + 17),
            ("central directory", start + 50)]


def run(args, what, cwd=None):
    r = subprocess.run(args, capture_output=True, timeout=TIMEOUT + 30, cwd=cwd)
    if r.returncode != 0:
        fail("%s: %s exit %d: %s" % (what, args[0], r.returncode,
                                     r.stderr.decode(errors="replace")[-2000:]))
    return r


def case_resume(site):
    bundle(site)
    site.start()
    _, want = whole(site)
    url = site.url(QUERY)
    for where, at in cuts(want):
        for client in ("curl", "wget"):
            what = "%s resumed inside the %s (%d)" % (client, where, at)
            path = os.path.join(site.out, "%s-%d.zip" % (client, at))
            with open(path, "wb") as f:
                f.write(want[:at])
            if client == "curl":
                run(["curl", "-sS", "--max-time", str(TIMEOUT), "-C", "-", "-o", path, url], what)
            else:
                run(["wget", "-q", "-T", str(TIMEOUT), "-t", "1", "-c", "-O", path, url], what)
            with open(path, "rb") as f:
                got = f.read()
            if got != want:
                fail("%s: %d bytes, not the %d of the whole download" % (what, len(got),
                                                                          len(want)))
    check_runs_ended(site, 0)
    # aria2c over four connections, each a range from where the one before ends. Its speed is
    # held down so that the first connection cannot finish before the others begin.
    with open(os.path.join(site.logdir, "access.log")) as f:
        before = f.read().count('" 206 ')
    run(["aria2c", "-q", "-x4", "-s4", "-k1M", "--max-overall-download-limit=4M",
         "--allow-overwrite=true", "-d", site.out, "-o", "aria.zip", "--timeout", str(TIMEOUT),
         url], "aria2c -x4")
    with open(os.path.join(site.out, "aria.zip"), "rb") as f:
        if f.read() != want:
            fail("aria2c -x4: not the whole download")
    with open(os.path.join(site.logdir, "access.log")) as f:
        ranges = f.read().count('" 206 ') - before
    if ranges < 2:
        fail("aria2c -x4 fetched %d ranges" % ranges)


def request(site, name, headers=(), head=False):
    extra = [a for h in headers for a in ("-H", h)] + (["-I"] if head else [])
    return fetch(site, QUERY, name, extra)


def parts(fields, body):
    """The parts of a multipart/byteranges body: list of (Content-Range, bytes)."""
    m = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", fields.get("content-type", ""))
    if not m:
        fail("multipart: content-type %r" % fields.get("content-type"))
    sep = b"--" + m.group(1).encode()
    if not body.endswith(b"\r\n" + sep + b"--\r\n"):
        fail("multipart: no closing delimiter")
    out = []
    for piece in body[:-len(sep) - 6].split(b"\r\n" + sep)[0:]:
        piece = piece[len(sep):] if piece.startswith(sep) else piece
        head, _, data = piece.partition(b"\r\n\r\n")
        ranges = re.findall(rb"Content-Range: (bytes \S+)", head)
        if len(ranges) != 1 or b"Content-Type: application/zip" not in head:
            fail("multipart: part headers %r" % head)
        out.append((ranges[0].decode(), data))
    return out


def case_ranges(site):
    bundle(site)
    site.start()
    fields, want = whole(site)
    n = len(want)
    etag = fields.get("etag", "")
    if not re.fullmatch(r'"[0-9a-f]{24}"', etag) or fields.get("accept-ranges") != "bytes":
        fail("stored answer: ETag %r, Accept-Ranges %r" % (etag, fields.get("accept-ranges")))
    stale = '"%s"' % ("0" * 24)
    rows = [  # request headers, HEAD, status, body, Content-Range
        (["Range: bytes=0-99"], False, 206, want[:100], "bytes 0-99/%d" % n),
        (["Range: bytes=-100"], False, 206, want[-100:], "bytes %d-%d/%d" % (n - 100, n - 1, n)),
        (["Range: bytes=%d-" % (n - 5000)], False, 206, want[-5000:],
         "bytes %d-%d/%d" % (n - 5000, n - 1, n)),
        (["Range: bytes=100-%d" % (10 * n)], False, 206, want[100:],
         "bytes 100-%d/%d" % (n - 1, n)),
        (["Range: bytes=0-9, 5-14"], False, 206, want[:15], "bytes 0-14/%d" % n),
        (["Range: bytes=%d-" % n], False, 416, None, "bytes */%d" % n),
        (["Range: bytes=-0"], False, 416, None, "bytes */%d" % n),
        (["Range: bytes=5-3"], False, 200, want, None),       # not a range: ignored
        (["Range: lines=0-3"], False, 200, want, None),
        (["Range: bytes=0-99"], True, 200, None, None),       # HEAD: ranges are for GET
        (["Range: bytes=0-99", "If-Range: " + etag], False, 206, want[:100], "bytes 0-99/%d" % n),
        (["Range: bytes=0-99", "If-Range: " + stale], False, 200, want, None),
        (["Range: bytes=0-99", "If-Range: W/" + etag], False, 200, want, None),
        (["Range: bytes=0-99", "If-Range: Fri, 18 Dec 2026 00:00:00 GMT"], False, 200, want, None),
        (["If-None-Match: " + etag], False, 304, b"", None),
        (["If-None-Match: %s, W/%s" % (stale, etag)], False, 304, b"", None),
        (["If-None-Match: " + stale], False, 200, want, None),
        (["If-Match: " + stale], False, 412, None, None),
        (["If-Match: W/" + etag], False, 412, None, None),    # If-Match compares strongly
        (["If-Match: %s, %s" % (stale, etag)], False, 200, want, None),
        (["If-Match: *", "Range: bytes=1-1"], False, 206, want[1:2], "bytes 1-1/%d" % n),
    ]
    for i, (headers, head, status, body, crange) in enumerate(rows):
        what = "%s%s" % (" + ".join(headers), " (HEAD)" if head else "")
        code, f, data = request(site, "r%d" % i, headers, head)
        if code != status:
            fail("%s: status %d, expected %d: %r" % (what, code, status, data[:200]))
        if status in (200, 206, 304) and f.get("etag") != etag:
            fail("%s: ETag %r" % (what, f.get("etag")))
        if body is not None and data != body:
            fail("%s: a body of %d bytes, not the %d expected" % (what, len(data), len(body)))
        if status in (200, 206) and f.get("content-length") != str(n if head else len(body)):
            fail("%s: content-length %r" % (what, f.get("content-length")))
        if f.get("content-range") != crange:
            fail("%s: content-range %r, expected %r" % (what, f.get("content-range"), crange))
    # Two ranges: one multipart/byteranges body, each part with its own Content-Range.
    code, f, data = request(site, "multi", ["Range: bytes=-10,0-9,3000-3999"])
    if code != 206 or f.get("content-length") != str(len(data)):
        fail("two ranges: status %d, fields %r" % (code, f))
    got = parts(f, data)
    expect = [("bytes 0-9/%d" % n, want[:10]), ("bytes 3000-3999/%d" % n, want[3000:4000]),
              ("bytes %d-%d/%d" % (n - 10, n - 1, n), want[-10:])]
    if got != expect:
        fail("two ranges: parts %r" % [(r, len(d)) for r, d in got])
    # Deflated answers take no ranges and say so.
    code, f, data = fetch(site, "dir=bundle", "deflated", ["-H", "Range: bytes=0-99"])
    if code != 200 or f.get("accept-ranges") != "none" or "etag" in f or len(data) < 1000:
        fail("deflated with Range: %d %r" % (code, f))
    # Another time on one file: another tag, and the old one no longer answers ranges.
    os.utime(os.path.join(site.data, "bundle", "a.txt"), (1000000000, 1000000000))
    code, f, data = request(site, "after", ["Range: bytes=0-99", "If-Range: " + etag])
    if code != 200 or f.get("etag") in (None, etag):
        fail("after a change: status %d, ETag %r (was %r)" % (code, f.get("etag"), etag))
    check_runs_ended(site, 0)


def case_changes(site, hook):
    bundle(site)
    hooked_site(site, hook)
    site.start()
    small = os.path.join(site.data, "bundle", "a.txt")
    big = os.path.join(site.data, "bundle", "sub", "z.bin")
    original = dict(site.files)
    for path in (small, big):
        size = os.path.getsize(path)
        rows = [  # what, hook variables, whether the download is whole
            ("grows", {"ZIPSTREAM_TEST_FILE": path, "ZIPSTREAM_TEST_SIZE": str(size + 100000)},
             True),
            ("shrinks", {"ZIPSTREAM_TEST_FILE": path, "ZIPSTREAM_TEST_SIZE": "10"}, False),
            ("fails to read", {"ZIPSTREAM_TEST_EIO": path,
                               "ZIPSTREAM_TEST_EIO_AT": str(MIB if size > MIB else 0)}, False),
        ]
        for what, variables, complete in rows:
            what = "%s %s" % (os.path.basename(path), what)
            site.files = dict(original)
            site.put(os.path.relpath(path, site.data), original[os.path.relpath(path, site.data)])
            # The hook changes the file from inside zipstream, which runs as the server's user.
            os.chown(path, site.serveruser, -1)
            site.hookenv(variables)
            body, headers, args = curl_args(site, QUERY, what.replace(" ", "-") + ".zip")
            r = subprocess.run(args, capture_output=True, timeout=TIMEOUT + 30)
            site.hookenv(None)
            code, fields, data = read_response(body, headers, r.stdout.decode())
            if code != 200:
                fail("%s: status %d" % (what, code))
            if complete:
                # Archived at the size measured for the length: the files as they were.
                if r.returncode != 0 or fields.get("content-length") != str(len(data)):
                    fail("%s: curl exit %d, %d bytes for %r" % (what, r.returncode, len(data),
                                                                fields.get("content-length")))
                verify_archive(body, site.tree("bundle"))
            else:
                # Cut short: curl says so, and no reader takes what was saved for whole.
                if r.returncode == 0 or len(data) >= int(fields["content-length"]):
                    fail("%s: curl exit 0 with %d of %s bytes" % (what, len(data),
                                                                  fields["content-length"]))
                t = subprocess.run(["unzip", "-tqq", body], capture_output=True)
                if t.returncode == 0:
                    fail("%s: the cut download passes unzip -t" % what)
    site.files = dict(original)
    site.put("bundle/a.txt", original["bundle/a.txt"])
    site.put("bundle/sub/z.bin", original["bundle/sub/z.bin"])
    # Skipped inputs are served, and logged: a FIFO, an unreadable file; a name over 255 bytes
    # is archived whole, its length and ranges counted as the run writes it.
    os.mkfifo(os.path.join(site.data, "bundle", "fifo"))
    long = os.path.join("bundle", "d", "n" * 250)
    site.put(long, b"a name of 259 bytes")
    # zipstream runs as the server's user, never root: mode 0 makes the file unreadable.
    os.chmod(os.path.join(site.data, "bundle", "a.txt"), 0)
    want = site.tree("bundle")
    del want[b"bundle/a.txt"]
    code, fields, data = fetch(site, QUERY, "skips.zip")
    if code != 200 or fields.get("content-length") != str(len(data)):
        fail("skipped inputs: status %d, %d bytes for %r" % (code, len(data),
                                                             fields.get("content-length")))
    verify_archive(os.path.join(site.out, "skips.zip"), want)
    log = site.log()
    for line in ("bundle/fifo: a FIFO (skipped)", "bundle/a.txt: Permission denied (skipped)"):
        if line not in log:
            fail("not in the log: %r\n%s" % (line, log))


def main():
    case, cgi, zipstream, conf, hook = sys.argv[1:6]
    site = Site(cgi, zipstream, conf)
    if case == "changes":
        return drive(site, case, lambda: case_changes(site, hook))
    return drive(site, case, lambda: globals()["case_" + case](site))


if __name__ == "__main__":
    sys.exit(main())

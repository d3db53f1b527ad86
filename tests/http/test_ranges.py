#!/usr/bin/env python3
"""Archives from archive.cgi behind a real lighttpd as HTTP representations, stored and
deflated: downloads cut and resumed by curl, wget and aria2c, Range and the conditional
headers, files that change under the server, and a cold cache sent chunked when the operator
chooses so.

Usage: test_ranges.py CASE ARCHIVE_CGI ZIPSTREAM LIGHTTPD_CONF HOOK
CASE is one of: resume, ranges, changes, cold. HOOK is the library of tests/zipstream/hook.c,
which zipstream runs preloaded for the requests that set its variables, so that a file changes
at a fixed point (just before zipstream's first read of it) instead of at a moment raced for.
"""
import os
import re
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import (Site, TIMEOUT, check_runs_ended, curl_args, drive, fail, fetch,  # noqa: E402
                     hooked_site, read_response, verify_archive)

MIB = 1048576
STORED, DEFLATED = "dir=bundle&store=1", "dir=bundle"


def mixed(n):
    """Bytes that deflate shrinks in places and cannot in others: 64 KiB pieces, one in four
    text, so that a deflated entry's blocks are of many lengths."""
    out = bytearray(os.urandom(n))
    line = b"station IU.ANMO BHZ 2011-03-11T05:46:24 Mw 9.1\n" * 1400
    for at in range(0, n, 4 * 65536):
        piece = line[:min(65536, n - at)]
        out[at:at + len(piece)] = piece
    return bytes(out)


def bundle(site):
    """Small files, a file of three 1 MiB pieces and one past the whole-file budget (so that
    its entry is streamed, with a data descriptor), and an empty directory."""
    site.put("bundle/a.txt", b"station list\n" * 40)
    site.put("bundle/empty", b"")
    site.put("bundle/sub/three.bin", mixed(2 * MIB + 1000))
    site.put("bundle/sub/z.bin", mixed(5 * MIB + 333))
    os.makedirs(os.path.join(site.data, "bundle", "hollow"))


def whole(site, query, name="whole.zip"):
    """The whole archive: with its length and a strong tag, every entry stored or deflated as
    asked."""
    code, fields, data = fetch(site, query, name)
    if (code != 200 or fields.get("content-length") != str(len(data))
            or not re.fullmatch(r'"[0-9a-f]{24}"', fields.get("etag", ""))
            or fields.get("accept-ranges") != "bytes"):
        fail("%s: whole download: %d %r" % (query, code, fields))
    path = os.path.join(site.out, name)
    verify_archive(path, site.tree("bundle"))
    with zipfile.ZipFile(path) as z:
        methods = {i.compress_type for i in z.infolist() if i.file_size > 0}
    if methods != ({zipfile.ZIP_STORED} if "store=1" in query else {zipfile.ZIP_DEFLATED}):
        fail("%s: entries of methods %r" % (query, methods))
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
    wants = {}
    for query in (STORED, DEFLATED):
        _, want = whole(site, query)
        wants[query] = want
        url = site.url(query)
        for where, at in cuts(want):
            for client in ("curl", "wget"):
                what = "%s: %s resumed inside the %s (%d)" % (query, client, where, at)
                path = os.path.join(site.out, "%s-%d.zip" % (client, at))
                with open(path, "wb") as f:
                    f.write(want[:at])
                if client == "curl":
                    run(["curl", "-sS", "--max-time", str(TIMEOUT), "-C", "-", "-o", path, url],
                        what)
                else:
                    run(["wget", "-q", "-T", str(TIMEOUT), "-t", "1", "-c", "-O", path, url],
                        what)
                with open(path, "rb") as f:
                    got = f.read()
                if got != want:
                    fail("%s: %d bytes, not the %d of the whole download" % (what, len(got),
                                                                              len(want)))
    check_runs_ended(site, 0)
    # aria2c over four connections, each a range from where the one before ends (its first
    # connection, a whole answer, it leaves once it has its part). Its speed is held down so
    # that the first connection cannot finish before the others begin.
    for query, want in wants.items():
        with open(os.path.join(site.logdir, "access.log")) as f:
            before = f.read().count('" 206 ')
        run(["aria2c", "-q", "-x4", "-s4", "-k1M", "--max-overall-download-limit=4M",
             "--allow-overwrite=true", "-d", site.out, "-o", "aria.zip", "--timeout",
             str(TIMEOUT), site.url(query)], "%s: aria2c -x4" % query)
        with open(os.path.join(site.out, "aria.zip"), "rb") as f:
            if f.read() != want:
                fail("%s: aria2c -x4: not the whole download" % query)
        with open(os.path.join(site.logdir, "access.log")) as f:
            ranges = f.read().count('" 206 ') - before
        if ranges < 2:
            fail("%s: aria2c -x4 fetched %d ranges" % (query, ranges))


def request(site, query, name, headers=(), head=False):
    extra = [a for h in headers for a in ("-H", h)] + (["-I"] if head else [])
    return fetch(site, query, name, extra)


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
    etags = [ranges(site, query) for query in (STORED, DEFLATED)]
    if etags[0] == etags[1]:
        fail("the stored and the deflated archive have the same ETag %r" % etags[0])
    check_runs_ended(site, 0)


def ranges(site, query):
    """The rows of Range and the conditional headers against the archive of `query`; its ETag."""
    fields, want = whole(site, query)
    n = len(want)
    etag = fields.get("etag", "")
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
        what = "%s: %s%s" % (query, " + ".join(headers), " (HEAD)" if head else "")
        code, f, data = request(site, query, "r%d" % i, headers, head)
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
    code, f, data = request(site, query, "multi", ["Range: bytes=-10,0-9,3000-3999"])
    if code != 206 or f.get("content-length") != str(len(data)):
        fail("%s: two ranges: status %d, fields %r" % (query, code, f))
    got = parts(f, data)
    expect = [("bytes 0-9/%d" % n, want[:10]), ("bytes 3000-3999/%d" % n, want[3000:4000]),
              ("bytes %d-%d/%d" % (n - 10, n - 1, n), want[-10:])]
    if got != expect:
        fail("%s: two ranges: parts %r" % (query, [(r, len(d)) for r, d in got]))
    # The boundary is new in each answer, and not taken from the ETag, which anyone can read
    # (and so could plant in a stored file's content).
    again = request(site, query, "multi2", ["Range: bytes=-10,0-9,3000-3999"])[1]
    boundaries = [v.get("content-type", "").partition("boundary=")[2] for v in (f, again)]
    if boundaries[0] == boundaries[1] or etag.strip('"') in boundaries[0]:
        fail("%s: two answers' boundaries %r, ETag %s" % (query, boundaries, etag))
    # Another time on one file: another tag, and the old one no longer answers ranges.
    path = os.path.join(site.data, "bundle", "a.txt")
    saved = os.stat(path)
    os.utime(path, (1000000000, 1000000000))
    code, f, data = request(site, query, "after", ["Range: bytes=0-99", "If-Range: " + etag])
    if code != 200 or f.get("etag") in (None, etag):
        fail("%s: after a change: status %d, ETag %r (was %r)" % (query, code, f.get("etag"),
                                                                  etag))
    os.utime(path, ns=(saved.st_atime_ns, saved.st_mtime_ns))
    return etag


def case_changes(site, hook):
    bundle(site)
    hooked_site(site, hook)
    site.start()
    small = os.path.join(site.data, "bundle", "a.txt")
    big = os.path.join(site.data, "bundle", "sub", "z.bin")
    original = dict(site.files)
    for query, path in [(q, p) for q in (STORED, DEFLATED) for p in (small, big)]:
        size = os.path.getsize(path)
        rows = [  # what, hook variables, whether the download is whole
            ("grows", {"ZIPSTREAM_TEST_FILE": path, "ZIPSTREAM_TEST_SIZE": str(size + 100000)},
             True),
            ("shrinks", {"ZIPSTREAM_TEST_FILE": path, "ZIPSTREAM_TEST_SIZE": "10"}, False),
            ("fails to read", {"ZIPSTREAM_TEST_EIO": path,
                               "ZIPSTREAM_TEST_EIO_AT": str(MIB if size > MIB else 0)}, False),
        ]
        for what, variables, complete in rows:
            what = "%s: %s %s" % (query, os.path.basename(path), what)
            site.files = dict(original)
            site.put(os.path.relpath(path, site.data), original[os.path.relpath(path, site.data)])
            # The hook changes the file from inside zipstream, which runs as the server's user.
            os.chown(path, site.serveruser, -1)
            if query == DEFLATED:
                # A download first, which fills the cache: then the length is taken without
                # reading the file, and the first read is the one that writes its data.
                whole(site, query, "warm.zip")
            site.hookenv(variables)
            # Connection: close, so that a body cut short ends at once rather than when
            # lighttpd gives up on the kept-alive connection (about five seconds).
            body, headers, args = curl_args(site, query, re.sub(r"\W", "-", what) + ".zip",
                                            ["-H", "Connection: close"])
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
                # Cut short: curl says so (18: partial file), and no reader takes what was
                # saved for whole.
                if r.returncode != 18 or len(data) >= int(fields["content-length"]):
                    fail("%s: curl exit %d with %d of %s bytes" % (
                        what, r.returncode, len(data), fields["content-length"]))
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
    for query in (STORED, DEFLATED):
        code, fields, data = fetch(site, query, "skips.zip")
        if code != 200 or fields.get("content-length") != str(len(data)):
            fail("%s: skipped inputs: status %d, %d bytes for %r" % (
                query, code, len(data), fields.get("content-length")))
        verify_archive(os.path.join(site.out, "skips.zip"), want)
    log = site.log()
    for line in ("bundle/fifo: a FIFO (skipped)", "bundle/a.txt: Permission denied (skipped)"):
        if line not in log:
            fail("not in the log: %r\n%s" % (line, log))


def case_cold(site):
    """ARCHIVE_COLD=chunked: a deflated archive the cache does not know goes out at once,
    chunked, without a length, as before; that run fills the cache, and the next request for
    it gets a length, a tag and ranges. Stored archives always have their length."""
    bundle(site)
    site.start()
    for head in (True, False):
        code, fields, data = fetch(site, DEFLATED, "cold.zip", ["-I"] if head else [])
        if (code != 200 or "content-length" in fields or "etag" in fields
                or fields.get("accept-ranges") != "none"
                or (not head and fields.get("transfer-encoding") != "chunked")):
            fail("cold%s: status %d, fields %r" % (" HEAD" if head else "", code, fields))
    verify_archive(os.path.join(site.out, "cold.zip"), site.tree("bundle"))
    _, warm = whole(site, DEFLATED, "warm.zip")
    with open(os.path.join(site.out, "cold.zip"), "rb") as f:
        if f.read() != warm:
            fail("the chunked download and the one with a length differ")
    code, fields, data = request(site, DEFLATED, "tail", ["Range: bytes=-100"])
    if code != 206 or data != warm[-100:]:
        fail("warm range: status %d, %r" % (code, fields))
    whole(site, STORED)
    check_runs_ended(site, 0)


def main():
    case, cgi, zipstream, conf, hook = sys.argv[1:6]
    settings = {"ARCHIVE_COLD": '"chunked"'} if case == "cold" else None
    site = Site(cgi, zipstream, conf, settings)
    if case == "changes":
        return drive(site, case, lambda: case_changes(site, hook))
    return drive(site, case, lambda: globals()["case_" + case](site))


if __name__ == "__main__":
    sys.exit(main())

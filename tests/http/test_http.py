#!/usr/bin/env python3
"""archive.cgi behind a real lighttpd on 127.0.0.1, fetched with curl, every archive read back
with unzip -t and Python's zipfile.

Usage: test_http.py CASE ARCHIVE_CGI ZIPSTREAM LIGHTTPD_CONF
CASE is one of: downloads, concurrent, disconnect, badrequests, races, links, limits, idle,
names, privileges, readme.

Each run builds its own site (fixture.py): a temporary document root and data tree, the
programs staged beside them, lighttpd at a free port with the project's configuration (a
copy of it where a case changes a setting, such as a short write-idle timeout), stopped on
every path.
"""
import concurrent.futures
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import (Site, TIMEOUT, check_archive_response, check_runs_ended,  # noqa: E402
                     curl_args, deadline_wait, die_with_parent, disposition, drive, fail, fetch,
                     get, hold, local_entries, process_gone, read_headers, read_response,
                     verify_archive)

BIG = 50 * 1048576


def small_tree(site):
    site.put("stations/IU.ANMO/readme.txt", b"Albuquerque, broadband\n")
    site.put("stations/IU.ANMO/empty", b"")
    site.put("stations/IU.ANMO/BHZ/day1.txt",
             b"".join(b"%d\n" % (i * 37 % 1001) for i in range(30000)))
    site.put("stations/IU.ANMO/BHZ/day2.bin", os.urandom(70000))


def big_tree(site):
    # Half compressible text, half noise, so that deflate has real work and real savings.
    site.put("events/2011-03-11/waves.bin",
             b"".join(b"%08d|" % i for i in range(BIG // 18)) + os.urandom(BIG - BIG // 18 * 9))
    site.put("events/2011-03-11/origin.txt", b"2011-03-11T05:46:24 38.297 142.373 29.0\n")


# The cases -----------------------------------------------------------------------------------

def case_downloads(site):
    small_tree(site)
    big_tree(site)
    # A name that would break a header if copied into it: only safe characters reach it.
    site.put('odd/we"ird; n\u00e4me/x.txt', b"odd\n")
    # A link inside the root to a directory inside the root is followed.
    os.symlink("stations/IU.ANMO", os.path.join(site.data, "anmo"))
    site.start()
    rows = [  # query, tree, stored, attachment name
        ("dir=stations/IU.ANMO", "stations/IU.ANMO", False, "IU.ANMO.zip"),
        ("dir=stations/IU.ANMO&store=1", "stations/IU.ANMO", True, "IU.ANMO.zip"),
        ("dir=stations%2FIU.ANMO/&store=0", "stations/IU.ANMO", False, "IU.ANMO.zip"),
        ("dir=anmo&store=1", "anmo", True, "anmo.zip"),
        ("dir=events/2011-03-11", "events/2011-03-11", False, "2011-03-11.zip"),
        ("dir=events/2011-03-11&store=1", "events/2011-03-11", True, "2011-03-11.zip"),
        ("dir=odd/we%22ird%3B%20n%C3%A4me&store=1", 'odd/we"ird; n\u00e4me', True,
         "we_ird__n\u00e4me.zip"),
    ]
    for n, (query, top, stored, filename) in enumerate(rows):
        code, fields, data = fetch(site, query, "d%d.zip" % n)
        want = site.tree(top) if top != "anmo" else site.tree("stations/IU.ANMO", "anmo")
        check_archive_response(os.path.join(site.out, "d%d.zip" % n), query, code, fields, data,
                               want, stored, filename)
    # HEAD tells the length of a stored archive without running the archiver.
    before = len(site.runs())
    code, fields, data = fetch(site, "dir=events/2011-03-11&store=1", "head", ["-I"])
    if code != 200 or fields.get("content-length") != str(os.path.getsize(
            os.path.join(site.out, "d5.zip"))):
        fail("HEAD: status %d, fields %r" % (code, fields))
    if len(site.runs()) != before:
        fail("HEAD ran zipstream")
    check_runs_ended(site, 0)


def case_concurrent(site):
    small_tree(site)
    site.put("stations/IU.ANMO/BHN/long.bin", os.urandom(3 * 1048576))
    site.start()
    started = []
    for i in range(20):
        query = "dir=stations/IU.ANMO" + ("&store=1" if i % 2 else "")
        body, headers, args = curl_args(site, query, "c%d.zip" % i)
        started.append((query, body, headers, subprocess.Popen(
            args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
    for query, body, headers, p in started:
        out, err = p.communicate(timeout=TIMEOUT + 30)
        if p.returncode != 0:
            fail("curl %s: exit %d: %s" % (query, p.returncode, err.decode(errors="replace")))
        code, fields, data = read_response(body, headers, out.decode())
        check_archive_response(body, query, code, fields, data, site.tree("stations/IU.ANMO"),
                               "store=1" in query, "IU.ANMO.zip")
    if len(site.runs()) != 20:
        fail("%d zipstream runs for 20 requests" % len(site.runs()))
    check_runs_ended(site, 0)


def case_disconnect(site):
    big_tree(site)
    small_tree(site)
    site.start()
    for query in ("dir=events/2011-03-11", "dir=events/2011-03-11&store=1"):
        before = len(site.runs())
        # A client that takes the first megabyte of the body and hangs up.
        sock = socket.create_connection(("127.0.0.1", site.port), timeout=TIMEOUT)
        sock.sendall(("GET /archive.cgi?%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % query).encode())
        head, got = read_headers(sock)
        if not head.startswith("HTTP/1.1 200"):
            fail(query + ": " + head)
        while len(got) < 1048576:
            chunk = sock.recv(65536)
            if not chunk:
                fail(query + ": body ended at %d bytes" % len(got))
            got += chunk
        sock.close()
        def ended():
            runs = site.runs()
            if len(runs) == before + 1 and runs[-1][2] is None and process_gone(runs[-1][0]):
                fail(query + ": the CGI process was killed before zipstream ended")
            return len(runs) == before + 1 and runs[-1][2] is not None
        deadline_wait(ended, "zipstream to end after the client left (%s)" % query)
        wrapper, pid, status = site.runs()[-1]
        if status != 1:
            fail("%s: zipstream ended with status %d, expected 1\n%s" % (query, status, site.log()))
        deadline_wait(lambda: process_gone(pid) and process_gone(wrapper),
                      "zipstream %d to be reaped" % pid)
        # The server goes on serving.
        query = "dir=stations/IU.ANMO&store=1"
        code, fields, data = fetch(site, query, "next.zip")
        check_archive_response(os.path.join(site.out, "next.zip"), query, code, fields, data,
                               site.tree("stations/IU.ANMO"), True, "IU.ANMO.zip")
    if "Broken pipe" not in site.log():
        fail("zipstream's write failure is not in the server's log:\n" + site.log())


def case_badrequests(site):
    small_tree(site)
    outside = os.path.join(site.tmp, "outside")
    os.makedirs(os.path.join(outside, "secret"))
    with open(os.path.join(outside, "secret", "key"), "w") as f:
        f.write("not for clients\n")
    os.symlink(outside, os.path.join(site.data, "out"))
    os.symlink(os.path.join(outside, "secret"), os.path.join(site.data, "stations", "leak"))
    site.start()
    rows = [  # query (None: no query at all), status, curl options
        (None, 400, ()),
        ("", 400, ()),
        ("dir=", 400, ()),
        ("store=1", 400, ()),
        ("dir=..", 400, ()),
        ("dir=stations/../..", 400, ()),
        ("dir=stations/IU.ANMO/..", 400, ()),
        ("dir=/etc", 400, ()),
        ("dir=%2Fetc", 400, ()),
        ("dir=%2e%2e", 400, ()),
        ("dir=%2E%2E/data", 400, ()),
        ("dir=stations%2F%2e%2e%2F%2e%2e", 400, ()),
        ("dir=out", 400, ()),
        ("dir=out/secret", 400, ()),
        ("dir=stations/leak", 400, ()),
        ("dir=.", 400, ()),
        ("dir=stations&dir=stations", 400, ()),
        ("dir=stations&store=yes", 400, ()),
        ("dir=stations&format=tar", 400, ()),
        ("dir=missing", 404, ()),
        ("dir=stations/IU.ANMO/readme.txt", 404, ()),
        ("dir=stations/IU.ANMO/readme.txt/x", 404, ()),
        ("dir=stations", 405, ("-X", "POST", "--data", "")),
        # lighttpd hands a bare '%' on as "%25", a literal '%': a name like any other.
        ("dir=stations%", 404, ()),
        ("dir=%zz", 404, ()),
    ]
    # Encoded control bytes: lighttpd refuses them itself (400, its own text/html page), and
    # it hands a broken escape on as "%25" (a literal '%'). archive.cgi refuses both too, for
    # servers that pass them on as they came (checked below).
    controls = ["dir=stations%00", "dir=stations%0d%0aX-Evil:%201", "dir=stations%7f"]
    rows += [(query, 400, (), "server") for query in controls]
    direct = controls + ["dir=%zz", "dir=stations%2", "dir=stations%"]
    for n, (query, status, extra, *by) in enumerate(rows):
        code, fields, data = fetch(site, query, "bad%d" % n, extra)
        what = "%r%s" % (query, " " + " ".join(extra) if extra else "")
        if code != status:
            fail("%s: status %d, expected %d, body %r" % (what, code, status, data[:200]))
        if not by and not fields.get("content-type", "").startswith("text/plain"):
            fail("%s: content-type %r" % (what, fields.get("content-type")))
        if by:
            continue
        if "content-disposition" in fields or b"PK" in data or len(data) > 200 or not data:
            fail("%s: not a short text answer: %r %r" % (what, fields, data[:200]))
    # archive.cgi run as a CGI program directly, as a server that passes control bytes runs it.
    env = dict(os.environ, REQUEST_METHOD="GET", ZIPSTREAM=site.wrapper, DATA_ROOT=site.data,
               ARCHIVE_LOCK=os.path.join(site.tmp, "jobs.lock"))
    for query in direct:
        r = subprocess.run([os.path.join(site.docroot, "archive.cgi")], capture_output=True,
                           env=dict(env, QUERY_STRING=query), timeout=TIMEOUT)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        if r.returncode != 0 or not head.startswith(b"Status: 400 ") or b"PK" in body:
            fail("archive.cgi with QUERY_STRING=%s: %r" % (query, r.stdout))
    # A DATA_ROOT that is missing: 500 for the client, the reason in the log.
    r = subprocess.run([os.path.join(site.docroot, "archive.cgi")], capture_output=True,
                       env=dict(env, QUERY_STRING="dir=stations",
                                DATA_ROOT=os.path.join(site.tmp, "nowhere")), timeout=TIMEOUT)
    if (not r.stdout.startswith(b"Status: 500 ") or b"PK" in r.stdout
            or not re.match(rb"archive\.cgi [0-9a-f]{12}: DATA_ROOT %s: No such file or "
                            rb"directory\n" % re.escape(os.path.join(site.tmp, "nowhere")
                                                        .encode()), r.stderr)):
        fail("a missing DATA_ROOT: %r %r" % (r.stdout, r.stderr))
    if site.runs(sizing=True):
        fail("zipstream ran for a refused request: %r" % site.runs(sizing=True))


# What the races, links and limits cases share -------------------------------------------------

MARK = b"OUTSIDE-" + os.urandom(8).hex().encode()


def outside_tree(site):
    """A directory beside the data root whose bytes must never reach a client."""
    outside = os.path.join(site.tmp, "outside")
    for name in ("secret/s.txt", "secret/deeper/t.txt", "file"):
        os.makedirs(os.path.dirname(os.path.join(outside, name)), exist_ok=True)
        with open(os.path.join(outside, name), "wb") as f:
            f.write(MARK + b" " + name.encode() + b"\n")
    return outside


def leaked(data):
    """Whether an answer's bytes, or what any entry in them holds, come from outside."""
    return MARK in data or any(MARK in body for _, body in local_entries(data))


# An answer with a length walks the tree more than once (its length and tag, then its bytes),
# which must find the same tree: the swapper holds still for 20 ms after every 256 exchanges,
# so that some requests meet the tree whole, and puts back the modification time of the
# directories that hold each pair (which an exchange changes, and the archive's entry for such
# a directory carries) at once.
SWAPPER = r"""
import ctypes, os, select, sys, time
libc = ctypes.CDLL(None, use_errno=True)
pairs = [(a.encode(), b.encode()) for a, b in zip(sys.argv[1::2], sys.argv[2::2])]
times = {d: os.stat(d) for d in {os.path.dirname(p) for p in sys.argv[1:]}}
swaps = 0
while swaps < 10000000:
    for a, b in pairs:
        if libc.renameat2(-100, a, -100, b, 2) != 0:
            sys.exit("renameat2: errno %d" % ctypes.get_errno())
        for d, st in times.items():
            os.utime(d, ns=(st.st_atime_ns, st.st_mtime_ns))
        swaps += 1
    if swaps % 256 == 0:
        time.sleep(0.02)
    # Until the driver closes standard input; the driver counts the outcomes.
    if swaps % 64 == 0 and select.select([sys.stdin], [], [], 0)[0]:
        break
if swaps % 4:
    for a, b in pairs:
        libc.renameat2(-100, a, -100, b, 2)
print(swaps)
"""


def case_races(site):
    """The asked-for directory (at the top), and a directory inside it (in the walk), each
    exchanged again and again with a link to a directory outside the root while requests run:
    no answer holds a byte from outside, and each swap was met both ways."""
    outside = outside_tree(site)
    site.put("race/inside.txt", b"inside the top\n")
    site.put("walk/top.txt", b"walk top\n")
    site.put("walk/sub/inner.txt", b"walk inner\n")
    os.symlink(os.path.join(outside, "secret"), os.path.join(site.data, "race-out"))
    # Relative to data/walk/, where it lands when exchanged.
    os.symlink("../../outside/secret", os.path.join(site.data, "walk-out"))
    site.start()
    cores = os.cpu_count() or 2
    requests = min(500, 40 * cores)
    swapper = subprocess.Popen(
        [sys.executable, "-c", SWAPPER, os.path.join(site.data, "race"),
         os.path.join(site.data, "race-out"), os.path.join(site.data, "walk", "sub"),
         os.path.join(site.data, "walk-out")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
    try:
        queries = ["dir=%s%s" % ("race" if n % 2 == 0 else "walk", "&store=1" if n % 4 >= 2 else "")
                   for n in range(requests)]
        with concurrent.futures.ThreadPoolExecutor(max(2, cores)) as pool:
            answers = list(pool.map(lambda q: (q, get(site, q)), queries))
    finally:
        out, _ = swapper.communicate(timeout=TIMEOUT)
    if swapper.returncode != 0:
        fail("the swapper failed")
    seen = {"race": [0, 0], "walk": [0, 0]}  # [with the swapped directory, without]
    for query, (code, fields, body) in answers:
        if leaked(body):
            fail("%s: %d answer holds bytes from outside the root" % (query, code))
        names = {n for n, _ in local_entries(body)}
        if any(b"s.txt" in n or b"deeper" in n for n in names):
            fail("%s: an entry from outside: %r" % (query, sorted(names)))
        which = "race" if "race" in query else "walk"
        inside = b"race/inside.txt" if which == "race" else b"walk/sub/inner.txt"
        if code == 200 and inside in names:
            seen[which][0] += 1
        elif code in (200, 400, 404):
            seen[which][1] += 1
        else:
            fail("%s: status %d: %r\n%s" % (query, code, body[:200], site.log()))
    for which, (got, missed) in seen.items():
        if got == 0 or missed == 0:
            fail("%s: the exchange never raced a request (%d with, %d without, %s swaps)"
                 % (which, got, missed, out.decode().strip()))
    print("races: %d requests, %s swaps, %r" % (requests, out.decode().strip(), seen))


def case_links(site):
    """Links in a served directory, as the README says: followed where they stay beneath the
    root, to files and directories alike; links out (absolute or relative), dangling links and
    links to a directory above them skipped with a warning in cgi.log."""
    outside = outside_tree(site)
    site.put("links/f.txt", b"plain\n")
    site.put("shared/s.txt", b"shared file\n")
    site.put("shared/d/e.txt", b"shared deeper\n")
    links = os.path.join(site.data, "links")
    for target, name in [("../shared/s.txt", "in-file"), ("../shared", "in-dir"),
                         (os.path.join(site.data, "shared"), "abs-in"),
                         (os.path.join(outside, "file"), "out-file"),
                         ("../../outside/secret", "out-dir"), ("nowhere", "dangling"),
                         (".", "loop"), ("..", "up")]:
        os.symlink(target, os.path.join(links, name))
    os.symlink("shared", os.path.join(site.data, "top-in"))
    site.start()
    want = {b"links/f.txt": b"plain\n", b"links/in-file": b"shared file\n",
            b"links/in-dir/s.txt": b"shared file\n", b"links/in-dir/d/e.txt": b"shared deeper\n"}
    warnings = ["links/abs-in: link leads outside the --beneath directory",
                "links/dangling: dangling link",
                "links/loop: link to a directory that holds it",
                "links/out-dir: link leads outside the --beneath directory",
                "links/out-file: link leads outside the --beneath directory",
                "links/up: link to a directory that holds it"]
    for n, query in enumerate(["dir=links", "dir=links&store=1"]):
        code, fields, data = fetch(site, query, "l%d.zip" % n)
        path = os.path.join(site.out, "l%d.zip" % n)
        check_archive_response(path, query, code, fields, data, want, "store" in query,
                               "links.zip")
        if leaked(data):
            fail(query + ": bytes from outside")
    code, fields, data = fetch(site, "dir=top-in", "top-in.zip")
    check_archive_response(os.path.join(site.out, "top-in.zip"), "dir=top-in", code, fields,
                           data, site.tree("shared", "top-in"), False, "top-in.zip")
    deadline_wait(lambda: all(r[2] is not None for r in site.runs(sizing=True)),
                  "zipstream runs to end")
    # Each request's lines carry its id: for each archive, deflated and stored, --size and then
    # the run skip the six links, of which the first ten lines are listed and the rest counted.
    byid = site.requestlines()
    skips = {"zipstream: %s (skipped)" % w for w in warnings}
    for query in ("dir=links", "dir=links&store=1"):
        (rid,) = [l["id"] for l in site.cgilog() if l["query"] == query]
        listed = [l[len("zipstream: "):-len(" (skipped)")] for l in byid[rid] if l in skips]
        if listed != warnings + warnings[:4]:
            fail("%s: skip lines %r" % (query, byid[rid]))
        counted = [l for l in byid[rid] if "more inputs skipped" in l]
        if counted != ["zipstream: 2 more inputs skipped, not listed"]:
            fail("%s: %r" % (query, byid[rid]))
    # The log line per archive: entries and bytes as the client got them, zipstream's status
    # 1 after the skips.
    lines = [l for l in site.cgilog() if l["query"].startswith("dir=links")]
    if len(lines) != 2:
        fail("log lines: %r" % lines)
    for n, line in enumerate(lines):
        path = os.path.join(site.out, "l%d.zip" % n)
        with zipfile.ZipFile(path) as z:
            entries = len(z.infolist())
        if (line["code"], line["entries"], line["bytes"], line["status"], line["complete"],
                line["remote"]) != ("200", str(entries), str(os.path.getsize(path)), "1",
                                    "complete", "127.0.0.1"):
            fail("log line %r for %d entries, %d bytes" % (line, entries, os.path.getsize(path)))


def case_limits(site):
    """ARCHIVE_JOBS=2: two clients that never read hold both jobs, every further request gets
    503 with Retry-After; once they hang up the jobs come free again."""
    big_tree(site)
    small_tree(site)
    site.start()
    holders = [hold(site, "dir=events/2011-03-11&store=1") for _ in range(2)]
    deadline_wait(lambda: sum(1 for r in site.runs() if r[2] is None) == 2,
                  "two archives in the making")
    for query, method in [("dir=stations/IU.ANMO", "GET"),
                          ("dir=stations/IU.ANMO&store=1", "GET"),
                          ("dir=stations/IU.ANMO&store=1", "HEAD")]:
        code, fields, body = get(site, query, method)
        if (code != 503 or fields.get("retry-after") != "10"
                or fields.get("cache-control") != "no-store"
                or (method == "GET" and b"try again" not in body) or b"PK" in body):
            fail("%s %s over the limit: %d %r %r" % (method, query, code, fields, body[:200]))
    # A refusal takes no job: still 400 and 404 as before.
    if get(site, "dir=missing")[0] != 404 or get(site, "dir=..")[0] != 400:
        fail("refusals over the limit")
    for sock in holders:
        sock.close()
    deadline_wait(lambda: all(r[2] is not None for r in site.runs()), "the held jobs to end")
    # A held slot comes free when its CGI has exited too, a moment after its zipstream: ask
    # until it has (a slot lost for good times out here).
    answers = []
    deadline_wait(lambda: answers.append(get(site, "dir=stations/IU.ANMO&store=1"))
                  or answers[-1][0] != 503, "a job to come free")
    code, fields, body = answers[-1]
    if code != 200:
        fail("after the jobs ended: %d %r" % (code, body[:200]))
    codes = [l["code"] for l in site.cgilog()]
    if codes.count("503") != 3 + len(answers) - 1:
        fail("log lines: %r" % codes)


def case_idle(site):
    """A client that stops reading is dropped after the write-idle timeout (2 seconds here;
    30 in the shipped configuration, lighttpd's own default is 360), and its zipstream ends."""
    big_tree(site)
    site.start()
    for query in ("dir=events/2011-03-11&store=1", "dir=events/2011-03-11"):
        before = len(site.runs())
        sock = hold(site, query)
        try:
            deadline_wait(lambda: len(site.runs()) == before + 1, "zipstream to start")
            # Far below lighttpd's default: only the configured timeout ends it in time.
            deadline_wait(lambda: site.runs()[-1][2] is not None,
                          "zipstream to end after the client stopped reading", timeout=60)
        finally:
            sock.close()
        if site.runs()[-1][2] != 1:
            fail("%s: zipstream ended with %r" % (query, site.runs()[-1]))
    deadline_wait(lambda: len(site.cgilog()) == 2, "the log lines")
    for line in site.cgilog():
        if line["complete"] != "incomplete" or line["status"] != "1":
            fail("log line %r" % line)


def case_names(site):
    """A non-ASCII directory is saved by curl -OJ under its UTF-8 name; several dir= make one
    archive, each directory under its own name; two of the same name are refused."""
    small_tree(site)
    site.put("stations/II.ERM/BHN.txt", b"Erimo\n")
    site.put("stations/\u00dcn\u00efc\u00f8d\u00e9-\u53f0/x.txt", b"utf-8 name\n")
    site.start()
    name = "\u00dcn\u00efc\u00f8d\u00e9-\u53f0"
    saved = os.path.join(site.out, "saved")
    os.mkdir(saved)
    r = subprocess.run(["curl", "-sSfOJ", "--max-time", str(TIMEOUT),
                        site.url("dir=stations/" + urllib.parse.quote(name))],
                       cwd=saved, capture_output=True, timeout=TIMEOUT + 30)
    if r.returncode != 0 or os.listdir(saved) != [name + ".zip"]:
        fail("curl -OJ: exit %d, saved %r: %s" % (r.returncode, os.listdir(saved), r.stderr))
    verify_archive(os.path.join(saved, name + ".zip"), site.tree("stations/" + name))
    want = dict(site.tree("stations/IU.ANMO"))
    want.update(site.tree("stations/II.ERM"))
    for n, query in enumerate(["dir=stations/IU.ANMO&dir=stations/II.ERM",
                               "dir=stations/II.ERM&store=1&dir=stations/IU.ANMO"]):
        code, fields, data = fetch(site, query, "several%d.zip" % n)
        check_archive_response(os.path.join(site.out, "several%d.zip" % n), query, code, fields,
                               data, want, "store" in query, "archive.zip")
    # Bytes 0xF5 to 0xFF start no UTF-8 sequence: each is saved as '_', as are the bytes that
    # follow it. lighttpd refuses such a query itself; archive.cgi is run directly, as a
    # server that passes the bytes on runs it.
    env = dict(os.environ, REQUEST_METHOD="HEAD", ZIPSTREAM=site.wrapper, DATA_ROOT=site.data,
               ARCHIVE_LOCK=os.path.join(site.tmp, "jobs.lock"))
    for raw, saveas in ((b"x\xff\x80\x80y", "x___y"), (b"x\xf5\x80\x80\x80y", "x____y"),
                        (b"x\xf4\x8f\xbf\xbfy", "x\U0010ffffy")):
        os.makedirs(os.path.join(os.fsencode(site.data), b"stations", raw))
        query = "dir=stations/" + urllib.parse.quote(raw)
        r = subprocess.run([os.path.join(site.docroot, "archive.cgi")], capture_output=True,
                           env=dict(env, QUERY_STRING=query), timeout=TIMEOUT)
        want = b"Content-Disposition: " + disposition(saveas + ".zip").encode("latin-1") + b"\r\n"
        if r.returncode != 0 or want not in r.stdout.partition(b"\r\n\r\n")[0]:
            fail("archive.cgi with QUERY_STRING=%s: %r, expected %r" % (query, r.stdout, want))
    for query in ("dir=stations/IU.ANMO&dir=IU.ANMO", "dir=stations&dir=stations/"):
        code, fields, data = get(site, query)
        if code != 400 or b"same name" not in data:
            fail("%s: %d %r" % (query, code, data))


def case_privileges(site):
    """Started as root, the shipped configuration runs the server, the CGI and zipstream as
    www-data; started as another user (nobody here), it serves as that user."""
    small_tree(site)
    www = pwd.getpwnam("www-data").pw_uid
    sites = [(site, www)]
    if os.getuid() == 0:
        nobody = Site(site.cgi, site.zipstream_program, site.conf, user=65534)
        small_tree(nobody)
        sites.append((nobody, 65534))
    try:
        for s, uid in sites:
            s.start()
            query = "dir=stations/IU.ANMO&store=1"
            code, fields, data = fetch(s, query, "p.zip")
            check_archive_response(os.path.join(s.out, "p.zip"), query, code, fields, data,
                                   s.tree("stations/IU.ANMO"), True, "IU.ANMO.zip")
            check_runs_ended(s, 0)
            with open(os.path.join(s.logdir, "lighttpd.pid")) as f:
                pid = int(f.read())
            with open("/proc/%d/status" % pid) as f:
                server = [l.split()[1:] for l in f if l.startswith("Uid:")][0]
            if s.users() != {uid} or set(server) != {str(uid)}:
                fail("ran as %r, server as %r, expected %d" % (s.users(), server, uid))
    finally:
        if len(sites) > 1:
            sites[1][0].cleanup()


def readme_commands():
    """The README's lines that start the demonstration server, fetch and stop it, and those
    that rotate its logs."""
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(top, "README.md")) as f:
        text = f.read()
    def block(after):
        at = text.index(after)
        lines = text[text.index("```sh\n", at) + 6:]
        return [l for l in lines[:lines.index("```")].split("\n")
                if l and not l.startswith("cmake ")]
    return top, block("To try it on the demonstration data"), block("To rotate the logs")


def server_running(pid):
    """Whether the daemon `pid` (a lighttpd, no child of ours) is still running."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return state != "Z" and b"lighttpd" in f.read()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def stop_daemon(pidfile):
    """Ends the lighttpd that `pidfile` names, if it runs, and waits until it is gone."""
    try:
        with open(pidfile) as f:
            pid = int(f.read())
    except (FileNotFoundError, ValueError):
        return
    if server_running(pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
        deadline_wait(lambda: not server_running(pid), "the README's server to stop")


def case_readme(site):
    """The README's start, fetch, rotation and stop commands, run as they stand (with this
    build's programs, a scratch folder for /tmp and a free port), as root and then as an
    unprivileged user: each saves waveforms.zip holding samples/waveforms, a fetch after the
    rotation is logged in the new cgi.log, and the server is gone after its stop. A folder
    of the user's that another user made is named and not used."""
    top, lines, rotate = readme_commands()
    if not lines[-1].startswith("kill "):
        fail("the README's commands no longer end with the stop: %r" % lines[-1])
    users = [os.getuid()] + ([65534] if os.getuid() == 0 else [])
    want = {}
    for name in sorted(os.listdir(os.path.join(top, "samples", "waveforms"))):
        with open(os.path.join(top, "samples", "waveforms", name), "rb") as f:
            want[b"waveforms/" + name.encode()] = f.read()
    # The commands' programs, data and configuration, where every user can read them.
    samples = os.path.join(site.tmp, "samples")
    shutil.copytree(os.path.join(top, "samples"), samples)
    # Their /tmp, one for every user, as the real one is.
    shared = os.path.join(site.tmp, "tmp")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    fetchline = [l for l in lines if l.startswith("curl ")]
    for uid in users:
        scratch = os.path.join(site.tmp, "readme-%d" % uid)
        os.mkdir(scratch)
        os.chown(scratch, uid, -1)
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        def script(lines):
            text = "\n".join(lines) + "\n"
            for old, new in [("build/release/examples/http/archive.cgi",
                              os.path.join(site.docroot, "archive.cgi")),
                             ("$PWD/build/release/zipstream/zipstream", site.zipstream),
                             ("$PWD/samples", samples), ("examples/http/lighttpd.conf", site.conf),
                             ("/tmp/zipweb-", shared + "/zipweb-"), ("8080", str(port))]:
                text = text.replace(old, new)
            return text
        raw = "\n".join(lines + rotate)
        if raw.count("/tmp/") != raw.count("/tmp/zipweb-"):
            fail("the README's commands name /tmp other than as the users' folders:\n" + raw)
        start, stop = script(lines).rstrip("\n").rsplit("\n", 1)
        def run(text, check=True):
            command = ["bash", "-e", "-c", text]
            if uid != os.getuid():
                command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                           "--clear-groups"] + command
            r = subprocess.run(command, cwd=scratch, capture_output=True, timeout=TIMEOUT)
            if check and r.returncode != 0:
                fail("as uid %d the README's commands failed (%d): %s%s" % (
                    uid, r.returncode, r.stdout.decode(errors="replace"),
                    r.stderr.decode(errors="replace")))
            return r
        web = os.path.join(shared, "zipweb-%d" % uid)
        if uid != os.getuid():
            # Made by root before this user's first start: named, and left alone.
            os.mkdir(web)
            r = run(start, check=False)
            if r.returncode == 0 or b"%s is another user's: remove it first" % web.encode() \
                    not in r.stdout:
                fail("a folder of another user's: %d %r %r" % (r.returncode, r.stdout, r.stderr))
            os.rmdir(web)
        pidfile = os.path.join(web, "log", "lighttpd.pid")
        try:
            run(start)
            with open(pidfile) as f:
                pid = int(f.read())
            verify_archive(os.path.join(scratch, "waveforms.zip"), want)
            if not server_running(pid):
                fail("the server is not running after the README's start")
            # The rotation: the fetch before it in cgi.log.1, the one after it in cgi.log.
            run(script(rotate))
            os.unlink(os.path.join(scratch, "waveforms.zip"))
            run(script(fetchline))
            logs = os.path.join(web, "log")
            deadline_wait(lambda: os.path.exists(os.path.join(logs, "cgi.log")) and
                          re.search(r'"dir=waveforms" 200 ', open(os.path.join(logs, "cgi.log"))
                                    .read()), "the fetch after the rotation in cgi.log")
            with open(os.path.join(logs, "cgi.log.1")) as f:
                if len(re.findall(r'"dir=waveforms" 200 ', f.read())) != 1:
                    fail("cgi.log.1 does not hold the fetch before the rotation")
            run(stop)
            deadline_wait(lambda: not server_running(pid), "the README's stop to end the server")
        finally:
            # Whatever failed (the start's own fetch, say), no server outlives the case: the
            # daemon is no child of ours, its pid file names it.
            stop_daemon(pidfile)


# Cases that change a setting of the shipped configuration.
SETTINGS = {
    # Many requests at once from the one address the tests have: every job is theirs.
    "concurrent": {"ARCHIVE_JOBS": '"32"', "ARCHIVE_JOBS_PER_CLIENT": '"32"'},
    "races": {"ARCHIVE_JOBS_PER_CLIENT": '"1024"'},
    "limits": {"ARCHIVE_JOBS": '"2"', "ARCHIVE_JOBS_PER_CLIENT": '"2"'},
    "idle": {"server.max-write-idle": "2"},
}


def main():
    case, cgi, zipstream, conf = sys.argv[1:5]
    site = Site(cgi, zipstream, conf, settings=SETTINGS.get(case))
    return drive(site, case, lambda: globals()["case_" + case](site))


if __name__ == "__main__":
    sys.exit(main())

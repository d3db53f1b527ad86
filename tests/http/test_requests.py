#!/usr/bin/env python3
"""archive.cgi behind a real lighttpd, at the edges of what a request may ask: names that lead
to the data root itself, the reasons of refusals, the names archives are saved under, the job
slot that zipstream holds on after its CGI is gone, ranges at the edges of the archive, and
settings given as relative paths.

Usage: test_requests.py CASE ARCHIVE_CGI ZIPSTREAM LIGHTTPD_CONF
CASE is one of: refusals, savenames, slots, ranges, relative.
"""
import ctypes
import os
import signal
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import (Site, TIMEOUT, check_archive_response, check_runs_ended,  # noqa: E402
                     deadline_wait, drive, fail, fetch, get, process_gone, read_headers)

BIG = 50 * 1048576


def case_refusals(site):
    """Each refusal with its own reason, as the client reads it, and zipstream never run: a
    link to the root (at the top or deeper) names the root itself, which is not served whole;
    an absolute name is refused for being absolute, before it is looked up."""
    site.put("stations/IU.ANMO/readme.txt", b"Albuquerque\n")
    os.symlink(".", os.path.join(site.data, "self"))
    os.symlink("..", os.path.join(site.data, "stations", "up"))
    os.symlink("../..", os.path.join(site.data, "stations", "IU.ANMO", "round"))
    site.start()
    inside = "Bad request: dir must name a directory inside the data root.\n"
    relative = "Bad request: dir must be relative to the data root.\n"
    rows = [  # query, status, body
        ("dir=self", 400, inside),
        ("dir=self/", 400, inside),
        ("dir=./self/.", 400, inside),
        ("dir=stations/up", 400, inside),
        ("dir=stations/IU.ANMO/round", 400, inside),
        ("dir=stations&dir=self", 400, inside),
        ("dir=.", 400, inside),
        ("dir=/etc", 400, relative),
        ("dir=%2Fetc%2Fpasswd", 400, relative),
        ("dir=//stations", 400, relative),
        ("dir=/" + site.data.lstrip("/") + "/stations", 400, relative),
        ("dir=stations/../stations", 400, 'Bad request: dir may not hold "..".\n'),
        ("dir=missing", 404, "No such directory.\n"),
        ("dir=stations/IU.ANMO/readme.txt", 404, "No such directory.\n"),
    ]
    for query, status, body in rows:
        code, fields, data = get(site, query)
        if (code, data.decode(errors="replace")) != (status, body):
            fail("%s: %d %r, expected %d %r" % (query, code, data[:300], status, body))
        if not fields.get("content-type", "").startswith("text/plain"):
            fail("%s: content-type %r" % (query, fields.get("content-type")))
    if site.runs(sizing=True):
        fail("zipstream ran for a refused request: %r" % site.runs(sizing=True))
    code, fields, data = fetch(site, "dir=stations&store=1", "control.zip")
    check_archive_response(os.path.join(site.out, "control.zip"), "dir=stations&store=1", code,
                           fields, data, site.tree("stations"), True, "stations.zip")


def case_savenames(site):
    """A directory whose name starts with a dot is saved as '_' and the rest, never as a hidden
    file on the client; its entries keep their names. One named '-' is archived as any other."""
    rows = [  # directory, saved as
        (".hidden", "_hidden.zip"),
        ("events/.cache", "_cache.zip"),
        ("..twice", "_.twice.zip"),
        ("visible.d", "visible.d.zip"),
        ("-", "-.zip"),  # a directory, not zipstream's standard input
    ]
    for top, _ in rows:
        site.put(top + "/trace.txt", b"trace of " + top.encode() + b"\n")
    site.start()
    for n, (top, saveas) in enumerate(rows):
        for store in ("", "&store=1"):
            query = "dir=" + top + store
            code, fields, data = fetch(site, query, "s%d%s.zip" % (n, store[1:]))
            check_archive_response(os.path.join(site.out, "s%d%s.zip" % (n, store[1:])), query,
                                   code, fields, data, site.tree(top), bool(store), saveas)
    check_runs_ended(site, 0)


def parent(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def case_slots(site):
    """ARCHIVE_JOBS=1: the slot of a request whose CGI process is killed while its zipstream
    still runs stays taken until zipstream ends (zipstream holds it too), so that a second
    request gets 503 meanwhile; then it is served."""
    # The wrapper that runs zipstream is orphaned when its CGI is killed: it comes to this
    # process (a subreaper), which reaps it, so that no zombie outlives the case.
    ctypes.CDLL(None, use_errno=True).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
    site.put("events/2011-03-11/waves.bin", os.urandom(BIG))
    site.put("stations/IU.ANMO/readme.txt", b"Albuquerque\n")
    site.start()
    # A client that asks for a big stored archive, reads the headers and then nothing more.
    sock = socket.create_connection(("127.0.0.1", site.port), timeout=TIMEOUT)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.sendall(b"GET /archive.cgi?dir=events/2011-03-11&store=1 HTTP/1.1\r\n"
                 b"Host: 127.0.0.1\r\n\r\n")
    head, _ = read_headers(sock)
    if not head.startswith("HTTP/1.1 200"):
        fail("the held request: " + head)
    deadline_wait(lambda: any(r[2] is None for r in site.runs()), "its archive in the making")
    wrapper, pid, _ = [r for r in site.runs() if r[2] is None][0]
    cgi = parent(wrapper)
    os.kill(cgi, signal.SIGKILL)
    deadline_wait(lambda: process_gone(cgi) or parent(wrapper) != cgi, "the CGI to be killed")
    try:
        for _ in range(3):
            code, fields, body = get(site, "dir=stations/IU.ANMO&store=1")
            if code != 503:
                fail("with the slot's zipstream running, another request got %d %r"
                     % (code, body[:200]))
        if [r for r in site.runs() if r[1] == pid][0][2] is not None:
            fail("the held run ended before its client went: %r\n%s" % (site.runs(), site.log()))
    finally:
        sock.close()
        deadline_wait(lambda: all(r[2] is not None for r in site.runs()), "the held run to end")
        try:
            os.waitpid(wrapper, 0)
        except ChildProcessError:
            pass  # reaped by the server, whose child it still was
    answers = []
    deadline_wait(lambda: answers.append(get(site, "dir=stations/IU.ANMO&store=1"))
                  or answers[-1][0] != 503, "the slot to come free")
    if answers[-1][0] != 200:
        fail("once the slot is free: %d %r" % (answers[-1][0], answers[-1][2][:200]))


def case_ranges(site):
    """A suffix range longer than the archive is the whole archive; adjacent ranges, and
    ranges that touch after sorting, are joined into one part, not a multipart body."""
    site.put("small/a.txt", b"Sendai\n")
    site.put("small/b.txt", b"Kobe\n" * 10)
    site.start()
    code, fields, whole = fetch(site, "dir=small&store=1", "whole.zip")
    if code != 200:
        fail("whole: %d" % code)
    n = len(whole)
    rows = [  # Range, the part's first and last byte
        ("bytes=-%d" % (n + 1000), 0, n - 1),
        ("bytes=-%d" % n, 0, n - 1),
        ("bytes=-%d" % (n - 1), 1, n - 1),
        ("bytes=0-9,10-19", 0, 19),
        ("bytes=10-19,0-9", 0, 19),
        ("bytes=0-0,1-1,2-2,3-3", 0, 3),
        ("bytes=%d-,-%d" % (n - 20, 10), n - 20, n - 1),
        ("bytes=0-9,-%d" % (n - 10), 0, n - 1),
    ]
    for r, first, last in rows:
        code, f, data = fetch(site, "dir=small&store=1", "r.zip", ["-H", "Range: " + r])
        want = ("bytes %d-%d/%d" % (first, last, n), "application/zip", whole[first:last + 1])
        got = (f.get("content-range"), f.get("content-type"), data)
        if code != 206 or got != want:
            fail("Range: %s: %d %r, %d bytes; expected 206 %r, %d bytes"
                 % (r, code, got[:2], len(data), want[:2], len(want[2])))
    check_runs_ended(site, 0)


def case_relative(site):
    """ZIPSTREAM and ARCHIVE_CACHE relative to the directory lighttpd runs archive.cgi in (the
    document root), where the CGI looks them up: zipstream, which runs in the data root, is the
    same program and keeps its cache in the same folder, not in the data root."""
    site.put("stations/IU.ANMO/readme.txt", b"Albuquerque\n")
    os.symlink(site.wrapper, os.path.join(site.docroot, "zs"))
    cache = os.path.join(site.docroot, "relcache")
    os.mkdir(cache)
    os.chown(cache, site.serveruser, -1)
    site.start()
    for n, query in enumerate(("dir=stations", "dir=stations&store=1")):
        code, fields, data = fetch(site, query, "r%d.zip" % n)
        check_archive_response(os.path.join(site.out, "r%d.zip" % n), query, code, fields, data,
                               site.tree("stations"), "store" in query, "stations.zip")
    # A run keeps its records at its end, which may come after the client has every byte.
    check_runs_ended(site, 0)
    kept = [name for name in os.listdir(cache) if not name.endswith(".lock")]
    if len(kept) != 2 or os.path.exists(os.path.join(site.data, "relcache")):
        fail("the cache holds %r; the data root %r\n%s" % (kept, os.listdir(site.data),
                                                           site.log()))


SETTINGS = {"slots": {"ARCHIVE_JOBS": '"1"'},
            "relative": {"ZIPSTREAM": '"zs"', "ARCHIVE_CACHE": '"relcache"'}}


def main():
    case, cgi, zipstream, conf = sys.argv[1:5]
    site = Site(cgi, zipstream, conf, settings=SETTINGS.get(case))
    return drive(site, case, lambda: globals()["case_" + case](site))


if __name__ == "__main__":
    sys.exit(main())

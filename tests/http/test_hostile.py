#!/usr/bin/env python3
"""archive.cgi under hostile load, behind a real lighttpd (fixture.py): links that fan out, a
client that reads a byte a second, one address that opens more connections than its share,
clients and servers that go away while an answer is being made, and the log lines of one
request among many.

Usage: test_hostile.py CASE ARCHIVE_CGI ZIPSTREAM LIGHTTPD_CONF HOOK
CASE is one of: fanout, slow, share, hangup, logids. HOOK is the library of
tests/zipstream/hook.c: where a case needs a walk that takes long, zipstream runs with it
preloaded and stops itself (SIGSTOP) at a fixed point of its walk. Stopped, it holds its job,
writes nothing and ends only when killed, as a walk over a huge tree would hold its answer,
for as long as the case needs.
"""
import concurrent.futures
import ctypes
import io
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import (Site, TIMEOUT, deadline_wait, drive, fail, get, hold,  # noqa: E402
                     hooked_site, local_entries, process_gone)

LEVELS = 16  # of the fan-out tree


def fanout_tree(site):
    """bomb/L0 holds a sparse 1 GiB file; L1 to L16 each hold links x and y to the level
    below: 65,536 paths to the file, 17 directories and one file in the tree."""
    bottom = os.path.join(site.data, "bomb", "L0")
    os.makedirs(bottom)
    with open(os.path.join(bottom, "big"), "wb") as f:
        f.truncate(1 << 30)
    for k in range(1, LEVELS + 1):
        level = os.path.join(site.data, "bomb", "L%d" % k)
        os.mkdir(level)
        for link in ("x", "y"):
            os.symlink("../L%d" % (k - 1), os.path.join(level, link))


def complete(body):
    try:
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            return z.testzip() is None
    except zipfile.BadZipFile:
        return False


def cgis(site):
    """The archive.cgi processes of `site` that still run (zombies aside)."""
    mine = os.path.join(site.docroot, "archive.cgi").encode()
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if f.read().split(b"\0")[0] == mine:
                    found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, NotADirectoryError, PermissionError):
            pass
    return found


def settle(site):
    """Waits until every answer of `site` has ended, its CGI too: a client has its answer a
    moment before its CGI logs it and lets its job go."""
    deadline_wait(lambda: not cgis(site), "the answers' CGI programs to end")


def check_signals(site):
    """Every zipstream the CGI ran started with no signal ignored and none blocked."""
    runs = site.signals()
    if not runs or any(masks != {"SigBlk": "0" * 16, "SigIgn": "0" * 16} for _, masks in runs):
        fail("zipstream started with signals ignored or blocked: %r" % runs)


def case_fanout(site):
    """The fan-out tree of 16 levels: under the shipped caps a stored HEAD answers with the
    length of the tree archived once, as zipstream --beneath on the command line archives
    it; with the most bytes set below its file, every answer is refused before its headers.
    (A run that meets the cap, the tree having grown since its length was measured, ends
    short there: tests/zipstream/test_limits.cpp.)"""
    fanout_tree(site)
    capped = Site(site.cgi, site.zipstream_program, site.conf,
                  settings={"ARCHIVE_MAX_BYTES": '"536870912"'})
    try:
        capped.data = site.data  # the same tree, served by a server with the cap
        site.start()
        capped.start()
        # The command line: each directory once, the later paths named with where it went.
        r = subprocess.run([site.zipstream, "-q", "-j", "2", "--beneath", site.data,
                            "--strip-parents", "bomb/L16"], capture_output=True, timeout=TIMEOUT)
        first = ["L16"] + ["L16" + "/x" * k for k in range(1, LEVELS + 1)]
        want = "".join("zipstream: bomb/L16%s/y: directory already archived as %s/ (skipped)\n"
                       % ("/x" * k, first[k + 1]) for k in reversed(range(LEVELS)))
        if r.returncode != 1 or r.stderr.decode() != want:
            fail("zipstream --beneath on the fan-out: %d\n%s" % (r.returncode, r.stderr.decode()))
        with zipfile.ZipFile(io.BytesIO(r.stdout)) as z:
            names = [i.filename for i in z.infolist()]
            if z.getinfo(first[-1] + "/big").file_size != 1 << 30:
                fail("the file is not archived whole")
        if names != [d + "/" for d in first] + [first[-1] + "/big"]:
            fail("the fan-out archived as %r" % names)
        size = subprocess.run([site.zipstream, "-0", "--size", "--beneath", site.data,
                               "--strip-parents", "bomb/L16"], capture_output=True,
                              timeout=TIMEOUT).stdout.decode().strip()
        code, fields, body = get(site, "dir=bomb/L16&store=1", "HEAD")
        if code != 200 or fields.get("content-length") != size or int(size) > (1 << 30) + 8192:
            fail("HEAD of the fan-out: %d %r (zipstream says %s)" % (code, fields, size))

        # Over the cap: refused at once, before any header of an archive, stored and deflated
        # alike (each is measured first).
        reason = (b"The archive would be larger than this server makes (at most 1000000 "
                  b"entries and 536870912 bytes of files); ask for less.\n")
        for query in ("dir=bomb/L16&store=1", "dir=bomb/L16"):
            for method in ("HEAD", "GET"):
                code, fields, body = get(capped, query, method)
                if (code != 403 or fields.get("content-type") != "text/plain; charset=utf-8"
                        or (method == "GET" and body != reason)):
                    fail("%s %s over the cap: %d %r %r" % (method, query, code, fields,
                                                           body[:200]))
        deadline_wait(lambda: len(capped.cgilog()) == 4, "the capped site's log lines")
        got = [(l["code"], l["status"], l["complete"]) for l in capped.cgilog()]
        if got != [("403", "3", "-")] * 4:
            fail("the capped site's log: %r" % got)
        check_signals(capped)
    finally:
        capped.cleanup()


class SlowReader(threading.Thread):
    """A client that asks for `query` and takes a byte a second, until told to stop."""

    def __init__(self, site, query):
        super().__init__(daemon=True)
        self.sock = hold(site, query)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.stopped = threading.Event()
        self.got = 0

    def run(self):
        while not self.stopped.wait(1):
            try:
                if not self.sock.recv(1):
                    return
                self.got += 1
            except OSError:
                return

    def close(self):
        self.stopped.set()
        self.join(TIMEOUT)
        self.sock.close()


def case_slow(site):
    """ARCHIVE_JOBS=1, ARCHIVE_MIN_RATE=4096 over ARCHIVE_RATE_WINDOW=2 seconds: a client that
    takes a byte a second holds the only job until two seconds of waiting on it have passed,
    then its answer ends short (zipstream's status 4, the reason in the log) and the next
    client is served; for a stored and for a deflated archive."""
    site.put("events/noise.bin", os.urandom(24 << 20))
    site.start()
    for query in ("dir=events&store=1", "dir=events"):
        settle(site)
        before = len(site.runs())
        reader = SlowReader(site, query)
        reader.start()
        try:
            deadline_wait(lambda: len(site.runs()) == before + 1 and
                          site.runs()[-1][2] is not None, "the slow client's answer to end")
            if site.runs()[-1][2] != 4:
                fail("%s: zipstream ended with %r\n%s" % (query, site.runs()[-1], site.log()))
            settle(site)
            code, fields, body = get(site, "dir=events&store=1")
            if code != 200 or not complete(body):
                fail("%s: the next client got %d, %d bytes" % (query, code, len(body)))
        finally:
            reader.close()
    lines = [l for l in site.cgilog() if l["status"] == "4"]
    if [l["complete"] for l in lines] != ["incomplete", "incomplete"]:
        fail("the slow answers' log lines: %r" % site.cgilog())
    byid = site.requestlines()
    for line in lines:
        said = [l for l in byid[line["id"]] if "(--min-rate)" in l]
        if len(said) != 1 or not re.match(r"zipstream: output: took \d+ bytes in 2 s of waiting, "
                                           r"under 4096 a second \(--min-rate\) \(stopped\)$",
                                           said[0]):
            fail("%s: %r" % (line["query"], byid[line["id"]]))


def case_share(site):
    """ARCHIVE_JOBS=3, ARCHIVE_JOBS_PER_CLIENT=2: of three clients from 127.0.0.1 that hold
    their answers, the third gets 503 with Retry-After, and so does a HEAD from there; a
    request from 127.0.0.2 takes the last job and is served."""
    site.put("events/noise.bin", os.urandom(8 << 20))
    site.put("stations/readme.txt", b"served\n")
    site.start()
    holders = [hold(site, "dir=events&store=1") for _ in range(2)]
    try:
        deadline_wait(lambda: sum(1 for r in site.runs() if r[2] is None) == 2,
                      "two answers in the making")
        for method in ("GET", "HEAD"):
            code, fields, body = get(site, "dir=events&store=1", method)
            if (code != 503 or fields.get("retry-after") != "10" or
                    (method == "GET" and b"for your address" not in body)):
                fail("%s over the share: %d %r %r" % (method, code, fields, body))
        code, fields, body = get(site, "dir=stations", source="127.0.0.2")
        if code != 200 or not complete(body) or [n for n, _ in local_entries(body)] != [
                b"stations/", b"stations/readme.txt"]:
            fail("the other address: %d %r" % (code, body[:200]))
    finally:
        for sock in holders:
            sock.close()
    # An answer with a length is the client's once its last byte is sent: its CGI's log line
    # may come a moment later.
    remotes = lambda: [(l["remote"], l["code"]) for l in site.cgilog()]
    deadline_wait(lambda: ("127.0.0.2", "200") in remotes(), "the other address's log line")
    if ("127.0.0.1", "503") not in remotes():
        fail("log: %r" % remotes())


def parent(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def gone(pid, name):
    """Whether `pid` no longer runs `name` (nor waits, a zombie, for its parent)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return name not in f.read()
    except (FileNotFoundError, ProcessLookupError):
        return True


def state(pid):
    """The state letter of `pid` (R, S, T, Z...), or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def stopped(pid):
    return state(pid) == "T"


def held_walk(site):
    """A stored HEAD, sent in the background by curl under `timeout 2`, whose --size walk
    stops itself at the tree's file; (curl, the CGI's pid, the wrapper's, zipstream's)."""
    settle(site)
    before = len(site.runs(sizing=True))
    site.hookenv({"ZIPSTREAM_TEST_STOP": "noise.bin"})
    curl = subprocess.Popen(["timeout", "2", "curl", "-sS", "-I", site.url("dir=events&store=1")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline_wait(lambda: len(site.runs(sizing=True)) > before and
                  stopped(site.runs(sizing=True)[-1][1]), "the walk to stop at the file")
    site.hookenv(None)
    wrapper, pid, _ = site.runs(sizing=True)[-1]
    return curl, parent(wrapper), wrapper, pid


def check_ended(site, cgi, wrapper, pid, what):
    """Every process of the held answer ends, within seconds, and the only job serves the
    next request."""
    started = time.monotonic()
    try:
        deadline_wait(lambda: gone(cgi, b"archive.cgi") and process_gone(wrapper) and
                      process_gone(pid), what + ": the answer's processes to end", timeout=20)
    except AssertionError as e:
        fail("%s (states: %r)\n%s" % (e, [state(p) for p in (cgi, wrapper, pid)], site.log()))
    print("%s: the answer's processes ended %.1f s later" % (what, time.monotonic() - started))
    settle(site)
    code, fields, _ = get(site, "dir=events&store=1", "HEAD")
    if code != 200:
        fail("%s: the next request got %d" % (what, code))


def case_hangup(site, hook):
    """ARCHIVE_JOBS=1. A client that gives up (timeout 2 curl -I) on a walk held at a fixed
    point, then a server stopped mid-walk, then the CGI killed outright mid-walk: no process of
    the answer is left, and the job serves the next request. Every zipstream started with no
    signal ignored or blocked. (A CGI killed outright while its zipstream writes the answer,
    which goes on: test_requests.py's slots.)"""
    site.put("events/noise.bin", os.urandom(1 << 20))
    hooked_site(site, hook)
    site.start()
    curl, cgi, wrapper, pid = held_walk(site)
    curl.wait(TIMEOUT)
    check_ended(site, cgi, wrapper, pid, "the client gone")
    abandoned = [l for l in site.cgilog() if l["code"] == "499"]
    if len(abandoned) != 1 or abandoned[0]["status"] not in ("137", "143"):
        fail("the abandoned request's log line: %r" % site.cgilog())

    curl, cgi, wrapper, pid = held_walk(site)
    site.stop()
    curl.wait(TIMEOUT)
    site.start()
    check_ended(site, cgi, wrapper, pid, "the server stopped")

    # The CGI killed outright mid-walk (SIGKILL: the OOM killer, an operator): the walk, whose
    # size only the CGI would have read, ends with it. Here zipstream is the very process the
    # CGI started (the wrapper execs it), as in production; orphaned, it comes to this process.
    with open(site.wrapper) as f:
        logging = f.read()
    run = '"%s" "$@" &\n' % site.zipstream
    if run not in logging:
        fail("the wrapper does not run %s as expected:\n%s" % (site.zipstream, logging))
    with open(site.wrapper, "w") as f:
        f.write(logging.replace(run, 'echo "start $$ $$ $1 $(id -u)" >> "%s"\nexec %s'
                                % (site.runlog, run[:-3] + "\n")))
    ctypes.CDLL(None, use_errno=True).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
    curl, cgi, _, pid = held_walk(site)
    os.kill(cgi, signal.SIGKILL)
    curl.wait(TIMEOUT)
    try:
        deadline_wait(lambda: os.waitpid(pid, os.WNOHANG)[0] == pid,
                      "the walk to end with its CGI", timeout=20)
    finally:
        if not process_gone(pid):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        with open(site.wrapper, "w") as f:
            f.write(logging)
    settle(site)
    code, _, _ = get(site, "dir=events&store=1", "HEAD")
    if code != 200:
        fail("the CGI killed: the next request got %d" % code)

    check_signals(site)


def case_logids(site):
    """Three requests at once, each for a directory of fifteen dangling links, two stored and
    one deflated (each a --size walk and a run, each skipping the fifteen): every line in
    cgi.log begins with its request's id, each request's lines name only its own directory,
    the first ten skips are listed and the rest counted, and its last line is its own log
    line."""
    for d in ("a", "b", "c"):
        os.makedirs(os.path.join(site.data, d))
        site.put(d + "/kept.txt", d.encode() * 100)
        for n in range(15):
            os.symlink("nowhere", os.path.join(site.data, d, "broken%02d" % n))
    site.start()
    queries = ["dir=a&store=1", "dir=b", "dir=c&store=1"]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        answers = list(pool.map(lambda q: get(site, q), queries))
    if [a[0] for a in answers] != [200, 200, 200]:
        fail("answers: %r" % [a[:2] for a in answers])
    # A client has its answer a moment before its CGI logs it.
    deadline_wait(lambda: len(site.cgilog()) == 3, "the three log lines")
    byid = site.requestlines()
    if None in byid:
        fail("lines without a request's id: %r" % byid[None])
    summaries = {l["query"]: l for l in site.cgilog()}
    for query in queries:
        d = query[4]
        lines = byid[summaries[query]["id"]]
        skips = [l for l in lines if l.endswith(" (skipped)")]
        if (skips != ["zipstream: %s/broken%02d: dangling link (skipped)" % (d, n)
                      for n in range(10)] or
                lines[-2:-1] != ["zipstream: 20 more inputs skipped, not listed"]
                or not lines[-1].endswith('"%s" 200 entries=2 bytes=%d zipstream=1 complete %s'
                                          % (query, len(answers[queries.index(query)][2]),
                                             lines[-1].rsplit(" ", 1)[1]))):
            fail("%s: its lines %r" % (query, lines))


SETTINGS = {
    "slow": {"ARCHIVE_JOBS": '"1"', "ARCHIVE_MIN_RATE": '"4096"', "ARCHIVE_RATE_WINDOW": '"2"'},
    "share": {"ARCHIVE_JOBS": '"3"', "ARCHIVE_JOBS_PER_CLIENT": '"2"'},
    "hangup": {"ARCHIVE_JOBS": '"1"'},
}


def main():
    case, cgi, zipstream, conf, hook = sys.argv[1:6]
    site = Site(cgi, zipstream, conf, settings=SETTINGS.get(case))
    run = globals()["case_" + case]
    return drive(site, case, lambda: run(site, hook) if case == "hangup" else run(site))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""archive.cgi behind a real lighttpd on 127.0.0.1, fetched with curl, every archive read back
with unzip -t and Python's zipfile.

Usage: test_http.py CASE ARCHIVE_CGI ZIPSTREAM LIGHTTPD_CONF
CASE is one of: downloads, concurrent, disconnect, badrequests.

Each run builds its own temporary document root and data tree, starts lighttpd at a free port
with the project's configuration, and stops it on every path. zipstream runs through a small
wrapper that logs its process id and exit status, so that the test can tell how each run ended
and that none is left behind.
"""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

TIMEOUT = 120  # seconds for any one wait; generous for a loaded machine
BIG = 50 * 1048576


def fail(message):
    raise AssertionError(message)


def deadline_wait(predicate, what, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            fail("timed out waiting for " + what)
        time.sleep(0.05)


def process_gone(pid):
    """True when pid is neither running nor a zombie waiting for its parent (a process of
    that number that is not zipstream or its wrapper came after it)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return True
    # A zombie keeps its number but no command line; a successor has another one.
    return bool(cmdline) and b"zipstream" not in cmdline


class Site:
    def __init__(self, cgi, zipstream, conf):
        self.tmp = tempfile.mkdtemp(prefix="http-test-")
        self.docroot = os.path.join(self.tmp, "doc")
        self.logdir = os.path.join(self.tmp, "log")
        self.data = os.path.join(self.tmp, "data")
        self.out = os.path.join(self.tmp, "out")
        for d in (self.docroot, self.logdir, self.data, self.out):
            os.mkdir(d)
        shutil.copy(cgi, os.path.join(self.docroot, "archive.cgi"))
        self.runlog = os.path.join(self.tmp, "zipstream.log")
        self.wrapper = os.path.join(self.tmp, "zipstream-wrapper")
        with open(self.wrapper, "w") as f:
            f.write('#!/bin/sh\n'
                    '"%s" "$@" &\n'
                    'pid=$!\n'
                    'echo "start $$ $pid $1" >> "%s"\n'
                    'wait $pid\n'
                    'echo "end $$ $pid $?" >> "%s"\n' % (zipstream, self.runlog, self.runlog))
        os.chmod(self.wrapper, 0o755)
        self.conf = conf
        self.server = None
        self.port = None
        self.files = {}  # path under the data root -> bytes

    # The data tree -------------------------------------------------------------------------

    def put(self, name, data):
        path = os.path.join(self.data, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.files[name] = data

    def tree(self, top, topname=None):
        """The files below directory `top` as its archive names them: entry name (bytes,
        starting with the directory's own name or `topname`) -> contents."""
        base = top.rsplit("/", 1)[-1] if topname is None else topname
        return {os.fsencode(base + n[len(top):]): d for n, d in self.files.items()
                if n.startswith(top + "/")}

    # The server ----------------------------------------------------------------------------

    def start(self):
        for _ in range(5):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            env = dict(os.environ, ARCHIVE_PORT=str(self.port), ARCHIVE_DOCROOT=self.docroot,
                       ARCHIVE_LOGDIR=self.logdir, ZIPSTREAM=self.wrapper, DATA_ROOT=self.data)
            self.stderr = open(os.path.join(self.logdir, "stderr.log"), "ab")
            self.server = subprocess.Popen(["lighttpd", "-D", "-f", self.conf], env=env,
                                           stdin=subprocess.DEVNULL, stdout=self.stderr,
                                           stderr=self.stderr, preexec_fn=die_with_parent)
            end = time.monotonic() + TIMEOUT
            while self.server.poll() is None and time.monotonic() < end:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()  # the port was taken meanwhile, or the server failed: try again
        fail("lighttpd did not start:\n" + self.log())

    def stop(self):
        if self.server is not None:
            if self.server.poll() is None:
                self.server.terminate()
                try:
                    self.server.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.server.kill()
                    self.server.wait()
            self.server = None
            self.stderr.close()

    def log(self):
        text = ""
        for name in ("stderr.log", "error.log", "cgi.log"):
            try:
                with open(os.path.join(self.logdir, name), errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def runs(self, sizing=False):
        """zipstream runs so far that wrote archives (or with `sizing`, every run, --size
        included): list of (wrapper pid, zipstream pid, status or None)."""
        try:
            with open(self.runlog) as f:
                lines = f.read().split("\n")
        except FileNotFoundError:
            return []
        runs, ended = [], {}
        for line in lines:
            part = line.split()
            if len(part) == 4 and part[0] == "end":
                ended[int(part[2])] = int(part[3])
        for line in lines:
            part = line.split()
            if len(part) == 4 and part[0] == "start" and (sizing or part[3] != "--size"):
                runs.append((int(part[1]), int(part[2]), ended.get(int(part[2]))))
        return runs

    def url(self, query):
        query = "" if query is None else "?" + query  # "?" alone is the empty query
        return "http://127.0.0.1:%d/archive.cgi%s" % (self.port, query)

    def cleanup(self):
        self.stop()
        # No zipstream may outlive the server, and none may be left a zombie.
        pids = [p for run in self.runs(sizing=True) for p in run[:2]]
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end and not all(process_gone(p) for p in pids):
            time.sleep(0.05)
        leftovers = [p for p in pids if not process_gone(p)]
        shutil.rmtree(self.tmp, ignore_errors=True)
        if leftovers:
            for p in leftovers:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            fail("processes left behind: %s" % leftovers)


def die_with_parent():
    # The server goes when the driver goes, even when the driver is killed outright.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


# The client ----------------------------------------------------------------------------------

def curl_args(site, query, name, extra=()):
    body = os.path.join(site.out, name)
    headers = body + ".headers"
    return body, headers, ["curl", "-sS", "--max-time", str(TIMEOUT), "-o", body, "-D", headers,
                           "-w", "%{http_code}", *extra, site.url(query)]


def read_response(body, headers, code):
    with open(headers, "rb") as f:
        fields = {}
        for line in f.read().decode("latin-1").split("\r\n")[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                fields[k.strip().lower()] = v.strip()
    data = b""
    if os.path.exists(body):
        with open(body, "rb") as f:
            data = f.read()
    return int(code), fields, data


def fetch(site, query, name, extra=()):
    body, headers, args = curl_args(site, query, name, extra)
    r = subprocess.run(args, capture_output=True, timeout=TIMEOUT + 30)
    if r.returncode != 0:
        fail("curl %s: exit %d: %s" % (query, r.returncode, r.stderr.decode(errors="replace")))
    return read_response(body, headers, r.stdout.decode())


def verify_archive(path, want):
    """unzip -t passes, and Python's zipfile finds exactly the files of `want` (entry name as
    bytes -> contents), byte for byte."""
    r = subprocess.run(["unzip", "-t", path], capture_output=True, timeout=TIMEOUT)
    if r.returncode != 0 or b"No errors detected" not in r.stdout:
        fail("unzip -t %s: %s%s" % (path, r.stdout.decode(errors="replace"), r.stderr.decode()))
    with zipfile.ZipFile(path) as z:
        if z.testzip() is not None:
            fail(path + ": zipfile finds a bad entry")
        # zipfile decodes a name without the UTF-8 flag as code page 437: undo that.
        got = {i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437"): i
               for i in z.infolist() if not i.is_dir()}
        if set(got) != set(want):
            fail("%s: entries %s, expected %s" % (path, sorted(got), sorted(want)))
        for name, data in want.items():
            if z.read(got[name]) != data:
                fail("%s: %s differs" % (path, name))


def check_archive_response(path, query, code, fields, data, want, stored, filename):
    if code != 200:
        fail("%s: status %d, body %r" % (query, code, data[:200]))
    if fields.get("content-type") != "application/zip":
        fail("%s: content-type %r" % (query, fields.get("content-type")))
    if fields.get("content-disposition") != 'attachment; filename="%s"' % filename:
        fail("%s: content-disposition %r" % (query, fields.get("content-disposition")))
    if stored:
        if fields.get("content-length") != str(len(data)):
            fail("%s: content-length %r for a body of %d bytes"
                 % (query, fields.get("content-length"), len(data)))
        with zipfile.ZipFile(path) as z:
            if any(i.compress_type != zipfile.ZIP_STORED for i in z.infolist()):
                fail(query + ": an entry is not stored")
    else:
        if "content-length" in fields or fields.get("transfer-encoding") != "chunked":
            fail("%s: deflated archive not sent chunked: %r" % (query, fields))
        with zipfile.ZipFile(path) as z:
            if not any(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()):
                fail(query + ": nothing is deflated")
    verify_archive(path, want)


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
        ("dir=anmo&store=1", "stations/IU.ANMO", True, "IU.ANMO.zip"),
        ("dir=events/2011-03-11", "events/2011-03-11", False, "2011-03-11.zip"),
        ("dir=events/2011-03-11&store=1", "events/2011-03-11", True, "2011-03-11.zip"),
        ("dir=odd/we%22ird%3B%20n%C3%A4me&store=1", 'odd/we"ird; n\u00e4me', True,
         "we_ird__n__me.zip"),
    ]
    for n, (query, top, stored, filename) in enumerate(rows):
        code, fields, data = fetch(site, query, "d%d.zip" % n)
        check_archive_response(os.path.join(site.out, "d%d.zip" % n), query, code, fields, data,
                               site.tree(top), stored, filename)
    # HEAD tells the length of a stored archive without running the archiver.
    before = len(site.runs())
    code, fields, data = fetch(site, "dir=events/2011-03-11&store=1", "head", ["-I"])
    if code != 200 or fields.get("content-length") != str(os.path.getsize(
            os.path.join(site.out, "d5.zip"))):
        fail("HEAD: status %d, fields %r" % (code, fields))
    if len(site.runs()) != before:
        fail("HEAD ran zipstream")
    check_runs_ended(site, 0)


def check_runs_ended(site, status):
    """Every zipstream run has ended with `status` and is gone (reaped, not a zombie)."""
    deadline_wait(lambda: all(r[2] is not None for r in site.runs(sizing=True)),
                  "zipstream runs to end")
    for wrapper, pid, got in site.runs(sizing=True):
        if got != status:
            fail("zipstream %d ended with status %s, expected %d\n%s" % (pid, got, status,
                                                                          site.log()))
        deadline_wait(lambda: process_gone(pid) and process_gone(wrapper),
                      "zipstream %d to be reaped" % pid)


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


def read_headers(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            fail("connection closed before the headers")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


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
    env = dict(os.environ, REQUEST_METHOD="GET", ZIPSTREAM=site.wrapper, DATA_ROOT=site.data)
    for query in direct:
        r = subprocess.run([os.path.join(site.docroot, "archive.cgi")], capture_output=True,
                           env=dict(env, QUERY_STRING=query), timeout=TIMEOUT)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        if r.returncode != 0 or not head.startswith(b"Status: 400 ") or b"PK" in body:
            fail("archive.cgi with QUERY_STRING=%s: %r" % (query, r.stdout))
    if site.runs(sizing=True):
        fail("zipstream ran for a refused request: %r" % site.runs(sizing=True))


def main():
    case, cgi, zipstream, conf = sys.argv[1:5]
    site = Site(cgi, zipstream, conf)
    # The driver's own end (ctest's timeout) still stops the server through cleanup.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    status = 1
    try:
        globals()["case_" + case](site)
        status = 0
    except AssertionError as e:
        print("FAILED: %s" % e, file=sys.stderr)
    finally:
        try:
            site.cleanup()
        except AssertionError as e:
            print("FAILED: %s" % e, file=sys.stderr)
            status = 1
    if status == 0:
        print("passed: " + case)
    return status


if __name__ == "__main__":
    sys.exit(main())

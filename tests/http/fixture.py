#!/usr/bin/env python3
"""The lighttpd fixture of the http tests: a site of its own for each case (document root,
data tree, logs, and the programs staged where the server's user can read them), lighttpd
started at a free port of 127.0.0.1 with the project's configuration and stopped on every
path, curl and Python's client, and the checks every case makes of an archive in a response.

A test file of its own puts `sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))`
and `from fixture import Site, drive, fetch, ...` at its top, builds a Site from the programs
its command line names (tests/http/CMakeLists.txt), and runs each case through drive(), which
stops the server however the case ends. test_http.py and test_ranges.py are examples.

zipstream runs through a small wrapper that logs its process id, its user and its exit
status, so that a case can tell how each run ended, as whom, and that none is left behind,
and the signals archive.cgi handed it ignored and blocked.
"""
import ctypes
import http.client
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zipfile
import zlib

TIMEOUT = 120  # seconds for any one wait; generous for a loaded machine
STAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "stage.sh")
# A case ends by then, server stopped: below the 900 seconds CTest gives it, whose kill
# would stop nothing.
DEADLINE = 840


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
    def __init__(self, cgi, zipstream, conf, settings=None, user=None):
        """`settings`: lines of the configuration to change, name -> value as written there
        (server.max-write-idle, or a key of setenv.add-environment such as ARCHIVE_JOBS).
        `user`: the uid to start lighttpd as (default: this process's, root in the tests)."""
        self.tmp = tempfile.mkdtemp(prefix="http-test-")
        # The server drops to an unprivileged user: it must be able to read the tree, the
        # configuration and the programs, and to write its logs. The checkout that holds the
        # build may be closed to that user (mode 0700): what it needs is staged here.
        os.chmod(self.tmp, 0o755)
        self.docroot = os.path.join(self.tmp, "doc")
        self.logdir = os.path.join(self.tmp, "log")
        self.data = os.path.join(self.tmp, "data")
        self.out = os.path.join(self.tmp, "out")
        self.bin = os.path.join(self.tmp, "bin")
        for d in (self.docroot, self.logdir, self.data, self.out, self.bin):
            os.mkdir(d)
        self.user = user
        self.serveruser = user if user is not None else (
            pwd.getpwnam("www-data").pw_uid if os.getuid() == 0 else os.getuid())
        os.chown(self.logdir, self.serveruser, -1)
        os.chmod(self.logdir, 0o755)
        # The programs as the command line names them (for another Site), and as staged.
        self.cgi, self.zipstream_program = cgi, zipstream
        self.zipstream = self.stage(zipstream)
        os.rename(self.stage(cgi), os.path.join(self.docroot, "archive.cgi"))
        self.runlog = os.path.join(self.logdir, "zipstream.log")
        self.wrapper = os.path.join(self.tmp, "zipstream-wrapper")
        with open(self.wrapper, "w") as f:
            f.write('#!/bin/sh\n'
                    # As archive.cgi started it, before this shell changes anything.
                    'echo "signals $$ $(grep -E \'^Sig(Blk|Ign):\' /proc/$$/status | '
                    'tr -d \'\\t\' | tr \'\\n\' \' \')" >> "%s"\n'
                    '"%s" "$@" &\n'
                    'pid=$!\n'
                    'echo "start $$ $pid $1 $(id -u)" >> "%s"\n'
                    'wait $pid\n'
                    'status=$?\n'
                    'echo "end $$ $pid $status" >> "%s"\n'
                    'exit $status\n' % (self.runlog, self.zipstream, self.runlog,
                                           self.runlog))
        os.chmod(self.wrapper, 0o755)
        with open(conf) as f:
            text = f.read()
        if settings:
            for name, value in settings.items():
                pattern = (r'(?m)^(%s\s*=\s*).*$' % re.escape(name) if "." in name
                           else r'(?m)^(\s*"%s"\s*=>\s*).*?(,?)$' % re.escape(name))
                text, n = re.subn(pattern, lambda m: m.group(1) + value + (
                    m.group(2) if m.lastindex == 2 else ""), text)
                if n != 1:
                    fail("the configuration has no setting %s to change" % name)
        self.conf = os.path.join(self.tmp, "lighttpd.conf")
        with open(self.conf, "w") as f:
            f.write(text)
        self.server = None
        self.port = None
        self.files = {}  # path under the data root -> bytes

    def stage(self, program, where=None):
        """A copy of `program` (or a library) in `where` (default: the site's bin/) that the
        server's user can run; its path. tests/stage.sh checks what the copy loads."""
        where = where or self.bin
        r = subprocess.run(["bash", STAGE, where, program], capture_output=True,
                           timeout=TIMEOUT)
        if r.returncode != 0:
            fail(r.stderr.decode(errors="replace").strip() or "stage.sh failed")
        return os.path.join(where, os.path.basename(program))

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
            self.stderr = open(os.path.join(self.tmp, "stderr.log"), "ab")
            command = ["/usr/sbin/lighttpd", "-D", "-f", self.conf]
            if self.user is not None:
                command = ["setpriv", "--reuid=%d" % self.user, "--regid=%d" % self.user,
                           "--clear-groups"] + command
            self.server = subprocess.Popen(command, env=env,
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
        for name in ("stderr.log", "log/error.log", "log/cgi.log"):
            try:
                with open(os.path.join(self.tmp, name), errors="replace") as f:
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
            if len(part) == 5 and part[0] == "start" and (sizing or part[3] != "--size"):
                runs.append((int(part[1]), int(part[2]), ended.get(int(part[2]))))
        return runs

    def signals(self):
        """Each run's wrapper as archive.cgi started it: (pid, {"SigBlk": mask, "SigIgn":
        mask}), the masks of the signals blocked and ignored in hexadecimal."""
        try:
            with open(self.runlog) as f:
                return [(l.split()[1], dict(m.split(":") for m in l.split()[2:]))
                        for l in f if l.startswith("signals ")]
        except FileNotFoundError:
            return []

    def users(self):
        """The uids zipstream ran as."""
        with open(self.runlog) as f:
            return {int(l.split()[4]) for l in f if l.startswith("start ")}

    def cgilog(self):
        """archive.cgi's lines in cgi.log, each split into its fields."""
        try:
            with open(os.path.join(self.logdir, "cgi.log"), errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [m.groupdict() for m in LOGLINE.finditer(text)]

    def requestlines(self):
        """cgi.log's lines by the request whose id begins them: id -> its lines (what follows
        "archive.cgi ID: "), in order; lines without an id under None."""
        try:
            with open(os.path.join(self.logdir, "cgi.log"), errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return {}
        lines = {}
        for line in text.splitlines():
            m = re.match(r'archive\.cgi ([0-9a-z]+): (.*)$', line)
            key, rest = (m.group(1), m.group(2)) if m else (None, line)
            lines.setdefault(key, []).append(rest)
        return lines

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


def hooked_site(site, hook):
    """zipstream runs with the hook (tests/zipstream/hook.c) preloaded and the variables of
    site.hookenv(variables), if set; site.hookenv(None) takes them away again."""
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


# archive.cgi's line per request (see examples/http/log.cpp); every line of a request starts
# with "archive.cgi ID: ".
LOGLINE = re.compile(
    r'^archive\.cgi (?P<id>[0-9a-z]+): '
    r'(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (?P<remote>\S+) '
    r'"(?P<query>[^"]*)" (?P<code>\d{3}) entries=(?P<entries>\d+|-) bytes=(?P<bytes>\d+|-) '
    r'zipstream=(?P<status>\d+|-) (?P<complete>complete|incomplete|-) (?P<seconds>\d+\.\d{3})s$',
    re.M)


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


def disposition(filename):
    """The Content-Disposition of an archive saved as `filename` (a str): the name as it is
    in `filename` (UTF-8 on the wire) and %-encoded UTF-8 in `filename*`."""
    return "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (
        filename.encode().decode("latin-1"), urllib.parse.quote(filename, safe="!#$&+-.^_`|~"))


def check_archive_response(path, query, code, fields, data, want, stored, filename,
                           chunked=False):
    """An archive answer: its headers, its entries stored or deflated as asked, its files.
    Every archive has a length and a strong ETag, unless `chunked` (a deflated archive that
    the cache does not know, with ARCHIVE_COLD=chunked)."""
    if code != 200:
        fail("%s: status %d, body %r" % (query, code, data[:200]))
    if fields.get("content-type") != "application/zip":
        fail("%s: content-type %r" % (query, fields.get("content-type")))
    if fields.get("content-disposition") != disposition(filename):
        fail("%s: content-disposition %r" % (query, fields.get("content-disposition")))
    if (fields.get("x-content-type-options") != "nosniff"
            or fields.get("cache-control") != "no-cache"):
        fail("%s: headers %r" % (query, fields))
    if chunked:
        if ("content-length" in fields or fields.get("transfer-encoding") != "chunked"
                or fields.get("accept-ranges") != "none"):
            fail("%s: archive not sent chunked: %r" % (query, fields))
    elif (fields.get("content-length") != str(len(data))
          or not re.fullmatch(r'"[0-9a-f]{24}"', fields.get("etag", ""))
          or fields.get("accept-ranges") != "bytes"):
        fail("%s: content-length %r for a body of %d bytes, fields %r"
             % (query, fields.get("content-length"), len(data), fields))
    with zipfile.ZipFile(path) as z:
        if stored and any(i.compress_type != zipfile.ZIP_STORED for i in z.infolist()):
            fail(query + ": an entry is not stored")
        for i in z.infolist():
            # Deflated, zipstream stores what deflate does not make smaller (zlib's raw deflate
            # judges it here, within a few bytes).
            if stored or i.compress_type != zipfile.ZIP_STORED or i.is_dir():
                continue
            data = z.read(i)
            raw = zlib.compressobj(6, zlib.DEFLATED, -15)
            if len(raw.compress(data) + raw.flush()) < len(data) - max(8, len(data) // 50):
                fail("%s: %s is stored though deflate shrinks it" % (query, i.filename))
    verify_archive(path, want)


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


def read_headers(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            fail("connection closed before the headers")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def hold(site, query, source="127.0.0.1"):
    """A client (from address `source`) that asks for an archive, reads the headers and then
    nothing more; its socket."""
    sock = socket.create_connection(("127.0.0.1", site.port), timeout=TIMEOUT,
                                    source_address=(source, 0))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.sendall(("GET /archive.cgi?%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % query).encode())
    head, _ = read_headers(sock)
    if not head.startswith("HTTP/1.1 200"):
        fail(query + ": " + head)
    return sock


def local_entries(data):
    """Every entry of an archive's bytes, found front to back by its local header, as
    (name, data): also for a body cut short or an archive without its central directory,
    which zipfile cannot open. Stored data is taken as far as it reaches; deflated data is
    inflated as far as it goes."""
    found, at = [], 0
    while True:
        at = data.find(b"PK\x03\x04", at)
        if at < 0 or at + 30 > len(data):
            return found
        method = int.from_bytes(data[at + 8:at + 10], "little")
        namelen = int.from_bytes(data[at + 26:at + 28], "little")
        extralen = int.from_bytes(data[at + 28:at + 30], "little")
        start = at + 30 + namelen + extralen
        name = data[at + 30:at + 30 + namelen]
        body = data[start:]
        if method == 8:
            d = zlib.decompressobj(-15)
            try:
                body = d.decompress(body)
            except zlib.error:
                body = b""
        found.append((name, body))
        at += 4


def get(site, query, method="GET", source="127.0.0.1"):
    """One request with Python's client: (status, headers as a dict, body). A body cut short is
    returned as far as it came: with "Connection: close" the server ends the connection after
    the answer, so that a short body shows at once, not after the keep-alive timeout."""
    conn = http.client.HTTPConnection("127.0.0.1", site.port, timeout=TIMEOUT,
                                      source_address=(source, 0))
    try:
        conn.request(method, "/archive.cgi?" + query, headers={"Connection": "close"})
        r = conn.getresponse()
        try:
            body = r.read()
        except http.client.IncompleteRead as e:
            body = e.partial
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body
    finally:
        conn.close()


def drive(site, case, run):
    """Runs one case (`run`, a function of no arguments) and stops the server on every path;
    returns the exit status."""
    # The driver's own end (SIGTERM) and its deadline still stop the server through cleanup.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    signal.signal(signal.SIGALRM, lambda *_: fail("the case ran past %d seconds" % DEADLINE))
    signal.alarm(DEADLINE)
    status = 1
    try:
        run()
        status = 0
    except AssertionError as e:
        print("FAILED: %s" % e, file=sys.stderr)
    finally:
        signal.alarm(0)
        try:
            site.cleanup()
        except AssertionError as e:
            print("FAILED: %s" % e, file=sys.stderr)
            status = 1
    if status == 0:
        print("passed: " + case)
    return status

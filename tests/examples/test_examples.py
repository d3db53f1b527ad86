#!/usr/bin/env python3
"""The output-function examples, run as users run them: the memory example's archive read
back; the chunked HTTP server fetched with curl and with a strict reader of the raw response,
and left by a client mid-archive, after which it must still serve the next one.

Usage: test_examples.py CASE PROGRAM
CASE is memory (PROGRAM: zipwriter_memory) or chunked (PROGRAM: zipwriter_chunked).
"""
import io
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import zipfile

TIMEOUT = 120


def fail(message):
    raise AssertionError(message)


def readzip(data, want):
    """The archive in `data` holds exactly the entries of `want` (name -> bytes), and unzip -t
    finds it whole."""
    z = zipfile.ZipFile(io.BytesIO(data))
    if z.testzip() is not None:
        fail("zipfile: damaged entry " + z.testzip())
    got = {i.filename: z.read(i) for i in z.infolist()}
    if got != want:
        fail("entries differ: %s against %s" % (sorted(got), sorted(want)))
    with tempfile.NamedTemporaryFile(suffix=".zip") as f:
        f.write(data)
        f.flush()
        r = subprocess.run(["unzip", "-tqq", f.name], capture_output=True, timeout=TIMEOUT)
        if r.returncode != 0:
            fail("unzip -t: " + r.stdout.decode() + r.stderr.decode())


def memory(program):
    r = subprocess.run([program], capture_output=True, timeout=TIMEOUT)
    if r.returncode != 0 or r.stderr:
        fail("memory example: status %d, %r" % (r.returncode, r.stderr))
    line = b"42 | 2011/03/11 05:46:24.12 | 38.297 | 142.373 | 29.0 | JMA\n"
    readzip(r.stdout, {"README.txt": b"Events of 2011-03-11, written into memory by zipwriter.\n",
                       "events.txt": line * 1000})


def rawget(port):
    """The whole response to a GET, as the server sent it."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(b"GET /a.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        parts = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return b"".join(parts)
            parts.append(chunk)


def dechunk(response):
    """The body of a chunked response, read strictly: each chunk's size in hexadecimal and
    CRLF, its bytes and CRLF, a last chunk of size 0, and nothing after it."""
    head, sep, body = response.partition(b"\r\n\r\n")
    if not sep:
        fail("no end of the response head")
    lines = head.split(b"\r\n")
    if lines[0] != b"HTTP/1.1 200 OK" or b"Transfer-Encoding: chunked" not in lines:
        fail("response head: %r" % head)
    out = []
    pos = 0
    while True:
        end = body.index(b"\r\n", pos)
        size = int(body[pos:end], 16)
        pos = end + 2
        if size == 0:
            if body[pos:] != b"\r\n":
                fail("bytes after the last chunk: %r" % body[pos:pos + 40])
            return b"".join(out)
        out.append(body[pos:pos + size])
        if body[pos + size:pos + size + 2] != b"\r\n":
            fail("chunk of %d bytes not followed by CRLF" % size)
        pos += size + 2


def chunked(program):
    tmp = tempfile.mkdtemp()
    server = None
    try:
        rng = random.Random(27)
        files = {"small.txt": b"station HHZ magnitude 9.1\n" * 100,
                 # Incompressible and larger than the loopback socket buffers can hold, so a
                 # client that goes away early leaves the server writing into a dead socket.
                 "big.bin": rng.randbytes(32 * 1048576)}
        for name, data in files.items():
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
        want = {os.path.join(tmp, name).lstrip("/"): data for name, data in files.items()}
        log = open(os.path.join(tmp, "server.log"), "w+b")
        server = subprocess.Popen([program, "0"] + [os.path.join(tmp, n) for n in files],
                                  stdout=subprocess.PIPE, stderr=log)
        port = int(server.stdout.readline())

        def curl():
            out = os.path.join(tmp, "curl.zip")
            r = subprocess.run(["curl", "-sS", "--fail", "-o", out,
                                "http://127.0.0.1:%d/a.zip" % port],
                               capture_output=True, timeout=TIMEOUT)
            if r.returncode != 0:
                fail("curl: status %d: %s" % (r.returncode, r.stderr.decode()))
            with open(out, "rb") as f:
                return f.read()

        first = curl()                       # client 1
        readzip(first, want)
        if dechunk(rawget(port)) != first:   # client 2
            fail("the raw chunked body differs from what curl decoded")
        # Client 3 reads the first bytes of the archive and goes away.
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            s.recv(1000)
        readzip(curl(), want)                # client 4: the server lived on
        if server.poll() is not None:
            fail("the server ended with status %d" % server.returncode)
        log.seek(0)
        text = log.read().decode()
        lines = text.splitlines()
        failed = [l for l in lines if l.startswith("chunked: client 3: Error writing ")]
        if len(failed) != 1 or not (failed[0].endswith(": Broken pipe") or
                                    failed[0].endswith(": Connection reset by peer")):
            fail("server log: %r" % text)
        if "chunked: client 3: archive abandoned" not in lines or \
                any("client 1" in l or "client 2" in l or "client 4" in l for l in lines):
            fail("server log: %r" % text)
    finally:
        if server is not None:
            if server.poll() is None:
                server.terminate()
            server.wait(timeout=TIMEOUT)
        shutil.rmtree(tmp)


if __name__ == "__main__":
    {"memory": memory, "chunked": chunked}[sys.argv[1]](sys.argv[2])
    print("ok: " + sys.argv[1])

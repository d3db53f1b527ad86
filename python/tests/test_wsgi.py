"""The WSGI example (examples/serve_directory.py on wsgiref) serves a directory as a ZIP
archive, fetched by curl and urllib: stored with the exact Content-Length, deflated as it is
made, read back by zipfile, unzip and bsdtar from the live body; links, FIFOs and refused
requests kept out; a client that leaves early costs the server nothing; a file that changes
under a stored download cuts the body short of its length or is cut to it."""
import io
import os
import socket
import subprocess
import sys
import urllib.error
import urllib.request
import zipfile

import pytest

import support

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples",
                       "serve_directory.py")
TREE = {
    "README.txt": b"Waveforms of the 2023-11-14 event.\n",
    "run.sh": b"#!/bin/sh\necho ok\n",
    "stations/IU.ANMO/BHZ.mseed": os.urandom(1536 * 1024),  # streamed: over 1 MiB
    "stations/IU.ANMO/empty.dat": b"",
    "Zürich.txt": b"utf-8 name\n",
}
DIRECTORIES = ["stations/", "stations/II.ERM/", "stations/IU.ANMO/"]


def make_tree(top, files):
    for name, data in files.items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


class Server:
    """The example serving `top` on a free port of 127.0.0.1, stopped however the test ends."""

    def __init__(self, top):
        self.process = subprocess.Popen([sys.executable, EXAMPLE, str(top), "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=support.python_environment())
        line = self.process.stdout.readline().decode()
        assert line.startswith("serving "), line + self.process.stderr.read().decode()
        self.url = line.split(" on ")[1].strip()
        self.port = int(self.url.rsplit(":", 1)[1].strip("/"))

    def stop(self):
        self.process.kill()
        self.process.wait()
        return self.process.stderr.read().decode()


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    top = tmp_path_factory.mktemp("served")
    make_tree(str(top), TREE)
    os.chmod(top / "run.sh", 0o755)
    os.makedirs(top / "stations" / "II.ERM")
    os.symlink("/etc/passwd", top / "outside-link")      # a link out of the tree
    os.symlink("README.txt", top / "inside-link")        # links are left out alike
    os.mkfifo(top / "stations" / "fifo")                 # opening it would block
    server = Server(top)
    try:
        yield server, tmp_path_factory.mktemp("fetched")
    finally:
        server.stop()


def curl(*arguments):
    return subprocess.run(["curl", "-sS", *arguments], capture_output=True, timeout=120)


def headers_of(text):
    return {line.split(":", 1)[0].lower(): line.split(":", 1)[1].strip()
            for line in text.splitlines()[1:] if ":" in line}


@pytest.mark.parametrize("query", ["?store=1", ""])
def test_curl_urllib_and_bsdtar_read_the_served_tree(served, query):
    server, folder = served
    path = folder / ("archive%s.zip" % query.replace("?", "-"))
    fetched = curl("-D", str(path) + ".headers", "-o", str(path), server.url + query)
    assert fetched.returncode == 0, fetched.stderr
    with open(str(path) + ".headers") as f:
        headers = headers_of(f.read())
    assert headers["content-type"] == "application/zip"
    with open(path, "rb") as f:
        body = f.read()
    if query:
        assert int(headers["content-length"]) == len(body)
    else:
        assert "content-length" not in headers
    contents = support.zipfile_contents(str(path))
    assert contents == dict(TREE, **{name: b"" for name in DIRECTORIES})
    with zipfile.ZipFile(path) as z:
        assert z.getinfo("run.sh").external_attr >> 16 == 0o100755
        assert z.getinfo("stations/II.ERM/").external_attr >> 16 & 0o170000 == 0o040000
    support.run(["unzip", "-tqq", str(path)])
    with urllib.request.urlopen(server.url + query, timeout=120) as answer:
        assert answer.read() == body  # the same tree, the same bytes
    # bsdtar reads the body front to back as it arrives, from a pipe.
    listing = subprocess.run("curl -sS '%s' | bsdtar -tf -" % (server.url + query), shell=True,
                             capture_output=True, timeout=120,
                             env=dict(os.environ, LC_ALL="C.UTF-8"))
    assert listing.returncode == 0, listing.stderr
    assert sorted(listing.stdout.decode().split("\n")[:-1]) == sorted(contents)


def test_head_gives_the_length_and_bad_requests_are_refused(served):
    server, _ = served
    head = curl("-I", server.url + "?store=1")
    length = int(headers_of(head.stdout.decode())["content-length"])
    with urllib.request.urlopen(server.url + "?store=1", timeout=120) as answer:
        assert len(answer.read()) == length
    for path, method, status in (("other", "GET", 404), ("?store=2", "GET", 400),
                                 ("?store=1&x=1", "GET", 400), ("", "POST", 405)):
        request = urllib.request.Request(server.url + path, method=method,
                                         data=b"" if method == "POST" else None)
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=120)
        assert refused.value.code == status
        assert refused.value.headers["Content-Type"].startswith("text/plain")


def test_a_client_leaving_early_costs_the_server_nothing(served):
    server, _ = served
    for _ in range(3):
        client = socket.create_connection(("127.0.0.1", server.port))
        client.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
        assert client.recv(1000).startswith(b"HTTP/1.0 200")
        client.close()
    with urllib.request.urlopen(server.url, timeout=120) as answer:
        assert zipfile.ZipFile(io.BytesIO(answer.read())).testzip() is None
    assert server.process.poll() is None


@pytest.mark.parametrize("change", ["shrinks", "grows"])
def test_a_file_changing_under_a_stored_download(tmp_path, change):
    """The server is held inside the first, large file (the client reads slowly) while the
    last one changes: shrunk, the body ends short of its Content-Length; grown, the file is
    archived at the size the length was computed from."""
    top = tmp_path / "tree"
    last = os.urandom(100000)
    make_tree(str(top), {"a-first.bin": os.urandom(32 << 20), "z-last.bin": last})
    server = Server(top)
    try:
        client = socket.create_connection(("127.0.0.1", server.port))
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        client.sendall(b"GET /?store=1 HTTP/1.0\r\nHost: x\r\n\r\n")
        received = b""
        while b"\r\n\r\n" not in received:
            received += client.recv(65536)
        head, first = received.split(b"\r\n\r\n", 1)
        body = bytearray(first)
        length = int(headers_of(head.decode())["content-length"])
        while len(body) < (1 << 20):
            body += client.recv(65536)
        # The server cannot have reached the last file: 31 MiB of the first are still unread.
        with open(top / "z-last.bin", "r+b" if change == "shrinks" else "ab") as f:
            if change == "shrinks":
                f.truncate(10)
            else:
                f.write(b"appended after the length was sent")
        while True:
            piece = client.recv(1 << 20)
            if not piece:
                break
            body += piece
        client.close()
    finally:
        log = server.stop()
    if change == "shrinks":
        assert len(body) < length
        assert "the file ended at byte 10 of the 100000 planned" in log
    else:
        assert len(body) == length
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            assert z.read("z-last.bin") == last

"""Serve a directory as one ZIP archive over HTTP: a WSGI application on the standard library's
wsgiref server, with no temporary file.

    python3 serve_directory.py DIRECTORY [PORT]          (PORT 0: any free port)
    curl -o archive.zip http://127.0.0.1:8000/           deflated, sent as it is made
    curl -o archive.zip 'http://127.0.0.1:8000/?store=1' stored, with Content-Length

Every request walks the tree anew: directories and regular files beneath DIRECTORY, named by
their paths relative to it, with their modes and times; symbolic links, FIFOs, devices and
sockets are left out. The walk opens each directory from its parent's descriptor and each file
from its directory's, never following a link (os.fwalk, O_NOFOLLOW), so a link or a rename
made during a request cannot lead outside DIRECTORY.

A stored archive's length is computed from a first walk before the first byte is sent
(zipwriter.length). Each file is then archived at the size that walk found: one that grew is
cut there, one that shrank, or a tree that changed in between, ends the body short of the
announced length, so the client sees the cut (curl: exit status 18) and never a wrong archive.
A deflated archive has no length; when it fails, its central directory is left out, which
every reader refuses. Files up to 1 MiB go in whole (read at once), larger ones are streamed
in pieces of 1 MiB, each sent as soon as it is written.
"""
import os
import stat
import sys
from socketserver import ThreadingMixIn
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import zipwriter

PIECE = zipwriter.FILE_PIECE  # files up to this size go in whole, larger ones in pieces


def walk(top):
    """(name, stat result, directory descriptor, file name) for each directory and regular
    file beneath `top`, in sorted order; the descriptor is valid until the next item."""
    for dirpath, dirnames, filenames, dirfd in os.fwalk(top, follow_symlinks=False):
        dirnames.sort()
        prefix = os.path.relpath(dirpath, top)
        prefix = "" if prefix == "." else prefix + "/"
        for name in sorted(dirnames + filenames):
            try:
                info = os.stat(name, dir_fd=dirfd, follow_symlinks=False)
            except FileNotFoundError:
                continue  # gone since the directory was read
            if stat.S_ISDIR(info.st_mode):
                yield prefix + name + "/", info, dirfd, name
            elif stat.S_ISREG(info.st_mode):
                yield prefix + name, info, dirfd, name


def plan(name, info):
    """The entry fill() writes for a walked item, as zipwriter.length counts it."""
    if name.endswith("/"):
        return zipwriter.Plan(name, 0, info.st_mtime)
    return zipwriter.Plan.file(name, info)  # whole up to PIECE, as write_file writes it


class Changed(Exception):
    """The tree is not what the length was computed from."""


def read_exactly(fd, size):
    """Up to `size` bytes of fd in pieces of PIECE; Changed when the file ends sooner."""
    while size > 0:
        piece = os.read(fd, min(size, PIECE))
        if not piece:
            raise Changed("a file shrank while it was archived")
        size -= len(piece)
        yield piece


def stream_file(writer, name, entry, mode, dirfd, filename, compress):
    """A large file as a streamed entry, yielding after each piece so that it goes out."""
    # O_NONBLOCK: a FIFO put in the file's place must not hang the open.
    fd = os.open(filename, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dirfd)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Changed("a file was replaced while it was archived")
        with writer.open(name, mtime=entry.mtime, mode=mode, compress=compress,
                         zip64=entry.zip64) as stream:
            for piece in read_exactly(fd, entry.size):
                stream.write(piece)
                yield
    finally:
        os.close(fd)


def fill(writer, top, compress, planned=None):
    """Writes the tree into `writer`, yielding after each piece (zipwriter.iterate sends it).
    With `planned`, the entries must be those the plans describe, or Changed stops it."""
    count = 0
    for name, info, dirfd, filename in walk(top):
        entry = plan(name, info)
        if planned is not None:
            if count >= len(planned) or planned[count].name != name:
                raise Changed("the tree changed since its length was computed")
            entry = planned[count]  # the sizes and times the length was computed from
        count += 1
        if name.endswith("/"):
            writer.write(name, b"", mtime=entry.mtime, mode=info.st_mode, compress=False)
        elif not entry.streamed:
            # Opened from its directory's descriptor, never through a link, read without the GIL.
            writer.write_file(name, filename, dir_fd=dirfd, follow_symlinks=False,
                              size=entry.size, mtime=entry.mtime, mode=info.st_mode,
                              compress=compress)
        else:
            yield from stream_file(writer, name, entry, info.st_mode, dirfd, filename,
                                   compress)
        yield
    if planned is not None and count != len(planned):
        raise Changed("the tree changed since its length was computed")


def answer(start_response, status, text):
    start_response(status, [("Content-Type", "text/plain; charset=utf-8"),
                            ("Content-Length", str(len(text) + 1))])
    return [text.encode() + b"\n"]


def application_for(top):
    """The WSGI application serving `top`."""
    def application(environ, start_response):
        method = environ.get("REQUEST_METHOD", "GET")
        if method not in ("GET", "HEAD"):
            return answer(start_response, "405 Method Not Allowed", "GET or HEAD only")
        if environ.get("PATH_INFO", "/") != "/":
            return answer(start_response, "404 Not Found", "the archive is at /")
        query = environ.get("QUERY_STRING", "")
        if query not in ("", "store=0", "store=1"):
            return answer(start_response, "400 Bad Request", "the query is store=0 or store=1")
        store = query == "store=1"
        headers = [("Content-Type", "application/zip"),
                   ("Content-Disposition", 'attachment; filename="archive.zip"')]
        planned = None
        if store:
            planned = [plan(name, info) for name, info, _, _ in walk(top)]
            headers.append(("Content-Length", str(zipwriter.length(planned))))
        start_response("200 OK", headers)
        if method == "HEAD":
            return []
        return zipwriter.iterate(lambda writer: fill(writer, top, not store, planned))
    return application


class ThreadingServer(ThreadingMixIn, WSGIServer):
    daemon_threads = True  # a client that never finishes must not hold up the exit


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: serve_directory.py DIRECTORY [PORT]")
    top = os.path.abspath(sys.argv[1])
    port = int(sys.argv[2]) if len(sys.argv) == 3 else 8000
    with make_server("127.0.0.1", port, application_for(top), ThreadingServer,
                     WSGIRequestHandler) as server:
        print("serving %s on http://127.0.0.1:%d/" % (top, server.server_port), flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()

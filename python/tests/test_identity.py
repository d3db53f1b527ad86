"""The package writes the bytes the C library writes for the same calls, for a table of entry
kinds and through every kind of destination; and unzip, 7-Zip, bsdtar and Python's zipfile
read every kind back as it was written."""
import io
import os
import random
import socket
import stat
import subprocess
import threading
import time
import zlib

import pytest

import support
import zipwriter

# Local DOS times are the same in both writers only in the same zone; the C writer inherits it.
os.environ["TZ"] = "America/New_York"
time.tzset()

MTIME = 1700000000  # 2023-11-14 22:13:20 UTC


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def text(size):
    line = b"2023-11-14T22:13:20.000 IU.ANMO.00.BHZ 4.2 mb 35.1 -106.4 10.0\n"
    return (line * (size // len(line) + 1))[:size]


def deflated(data, level=9):
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def deflated_blocks(blocks):
    """Blocks compressed each in a stream of its own, joined by sync flushes, the last ended:
    the pieces of one raw deflate stream."""
    pieces = []
    for index, block in enumerate(blocks):
        compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
        last = index == len(blocks) - 1
        pieces.append(compressor.compress(block)
                      + compressor.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH))
    return pieces


def whole_entries():
    small, big = text(5000), noise(300000, 1)
    return [("whole", "notes.txt", small, MTIME, 0, True),
            ("whole", "stored.txt", small, MTIME, 0, False),
            ("whole", "noise.bin", big, MTIME, 0, True),
            ("whole", "empty-stored", b"", MTIME, 0, False),
            ("whole", "empty-deflated", b"", MTIME, 0, True)], {
        "notes.txt": small, "stored.txt": small, "noise.bin": big, "empty-stored": b"",
        "empty-deflated": b""}


def streamed_entries():
    # Past the library's 209,715-byte deflate pieces, in pieces of uneven size.
    data = text(400000) + noise(200000, 2)
    cuts = [0, 1, 70000, 350000, len(data)]
    pieces = [data[a:b] for a, b in zip(cuts, cuts[1:])]
    calls = [("begin", "streamed.txt", MTIME, 0, True, False, False)]
    calls += [("data", piece) for piece in pieces] + [("end",)]
    calls += [("begin", "streamed-stored.bin", MTIME, 0, False, False, False)]
    calls += [("data", piece) for piece in pieces] + [("end",)]
    calls += [("begin", "empty-streamed", MTIME, 0, True, False, False), ("end",),
              ("begin", "empty-streamed-stored", MTIME, 0, False, False, False), ("end",),
              ("begin", "announced-zip64", MTIME, 0, True, True, False),
              ("data", pieces[1]), ("end",)]
    return calls, {"streamed.txt": data, "streamed-stored.bin": data, "empty-streamed": b"",
                   "empty-streamed-stored": b"", "announced-zip64": pieces[1]}


def raw_entries():
    whole = text(100000)
    blocks = [text(70000), noise(50000, 3), text(1)]
    pieces = deflated_blocks(blocks)
    calls = [("raw", "raw-deflated.txt", deflated(whole), len(whole), zlib.crc32(whole),
              MTIME, 0, True),
             ("raw", "raw-stored.txt", whole, len(whole), zlib.crc32(whole), MTIME, 0, False),
             ("begin", "raw-blocks.bin", MTIME, 0, True, False, True)]
    calls += [("rawdata", piece, len(block), zlib.crc32(block))
              for piece, block in zip(pieces, blocks)]
    calls += [("end",), ("begin", "raw-stored-pieces.bin", MTIME, 0, False, False, True)]
    calls += [("rawdata", block, len(block), zlib.crc32(block)) for block in blocks]
    calls += [("end",)]
    joined = b"".join(blocks)
    return calls, {"raw-deflated.txt": whole, "raw-stored.txt": whole, "raw-blocks.bin": joined,
                   "raw-stored-pieces.bin": joined}


MODES = {"run.sh": 0o100755, "private.txt": 0o100600, "bits-alone.txt": 0o644,
         "data/": 0o040750, "link": 0o120777}


def mode_entries():
    calls = [("whole", "run.sh", b"#!/bin/sh\necho ok\n", MTIME, MODES["run.sh"], True),
             ("whole", "private.txt", b"secret\n", MTIME, MODES["private.txt"], False),
             ("whole", "bits-alone.txt", b"bits\n", MTIME, MODES["bits-alone.txt"], True),
             ("whole", "data/", b"", MTIME, MODES["data/"], False),
             ("whole", "link", b"run.sh", MTIME, MODES["link"], False),
             ("begin", "data/streamed.txt", MTIME, 0o100640, True, False, False),
             ("data", b"streamed with a mode\n"), ("end",)]
    return calls, {"run.sh": b"#!/bin/sh\necho ok\n", "private.txt": b"secret\n",
                   "bits-alone.txt": b"bits\n", "data": "dir", "link": ("link", "run.sh"),
                   "data/streamed.txt": b"streamed with a mode\n"}


def name_entries():
    longest = "d/" + "n" * 253
    calls = [("whole", "Zürich/Erdbeben.txt", b"utf-8\n", MTIME, 0, True),
             ("whole", longest, b"255 bytes\n", MTIME, 0, False),
             ("whole", "plain ascii name.txt", b"ascii\n", MTIME, 0, True)]
    return calls, {"Zürich/Erdbeben.txt": b"utf-8\n", longest: b"255 bytes\n",
                   "plain ascii name.txt": b"ascii\n"}


def time_entries():
    times = {"1970.txt": 0, "1980.txt": 315532800, "2023.txt": MTIME,
             "2039.txt": 2200000000, "2110.txt": 4420000000, "float.txt": 1700000000.75}
    calls = [("whole", name, name.encode(), t, 0, True) for name, t in times.items()]
    calls.append(("begin", "streamed-2039.txt", 2200000000, 0, True, False, False))
    calls += [("data", b"late"), ("end",)]
    expected = {name: name.encode() for name in times}
    expected["streamed-2039.txt"] = b"late"
    return calls, expected


def many_entries():
    # 65,535 entries: the end records take the ZIP64 form for the count alone.
    calls = [("whole", "e%05d" % i, b"", MTIME, 0, False) for i in range(65535)]
    return calls, None


# name: (builder, writer settings (extended_time, local_time))
CASES = {
    "whole": (whole_entries, (True, True)),
    "streamed": (streamed_entries, (True, True)),
    "raw": (raw_entries, (True, True)),
    "modes": (mode_entries, (True, True)),
    "names": (name_entries, (True, True)),
    "times, both": (time_entries, (True, True)),
    "times, extended in UTC": (time_entries, (True, False)),
    "times, local DOS alone": (time_entries, (False, True)),
    "times, plain records": (time_entries, (False, False)),
    "65535 entries": (many_entries, (True, True)),
}


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    """Each case's archive, written by Python, once equal to the C writer's."""
    made = {}
    for case, (builder, (extended, local)) in CASES.items():
        calls, expected = builder()
        folder = tmp_path_factory.mktemp("case")
        reference = support.reference_archive(calls, str(folder), extended, local)
        made[case] = (support.python_archive(calls, extended, local), reference, expected,
                      folder)
    return made


@pytest.mark.parametrize("case", list(CASES))
def test_same_bytes_as_c(archives, case):
    written, reference, _, _ = archives[case]
    assert written == reference


@pytest.mark.parametrize("case", list(CASES))
def test_readers_read_every_kind(archives, case):
    written, _, expected, folder = archives[case]
    path = str(folder / "python.zip")
    with open(path, "wb") as f:
        f.write(written)
    support.run(["unzip", "-tqq", path])
    support.run(["7zz", "t", path])
    if expected is None:  # the count case: every reader lists every entry
        names = ["e%05d" % i for i in range(65535)]
        assert support.run(["bsdtar", "-tf", path]).decode().split() == names
        assert list(support.zipfile_contents(path)) == names
        return
    files = {name: data for name, data in expected.items() if isinstance(data, bytes)}
    read = support.zipfile_contents(path)
    assert {name: read[name] for name in files} == files
    target = folder / "bsdtar"
    target.mkdir()
    support.run(["bsdtar", "-xf", path, "-C", str(target)])
    extracted = support.extracted_contents(str(target))
    for name, data in expected.items():
        assert extracted.get(name) == data, name
    assert set(extracted) <= set(expected) | {os.path.dirname(n) for n in expected}


def test_modes_as_given(archives):
    written, _, _, folder = archives["modes"]
    path = str(folder / "modes.zip")
    with open(path, "wb") as f:
        f.write(written)
    import zipfile
    with zipfile.ZipFile(path) as z:
        given = {info.filename: info.external_attr >> 16 for info in z.infolist()}
    expected = dict(MODES, **{"bits-alone.txt": 0o100644, "data/streamed.txt": 0o100640})
    assert given == expected
    target = folder / "unzip"
    support.run(["unzip", "-qq", path, "-d", str(target)])
    for name in ("run.sh", "private.txt"):
        assert stat.S_IMODE(os.stat(target / name).st_mode) == MODES[name] & 0o777
    assert os.readlink(target / "link") == "run.sh"


def test_name_forms():
    """A str name with surrogate escapes (os.fsdecode of undecodable bytes) is stored as the
    bytes it came from, as a bytes name is."""
    def archive(name):
        writer = zipwriter.ZipWriter()
        writer.write(name, b"x", mtime=MTIME)
        writer.close()
        return writer.take()
    assert archive(os.fsdecode(b"caf\xe9.txt")) == archive(b"caf\xe9.txt")
    assert archive("café.txt") == archive("café.txt".encode())
    assert b"caf\xe9.txt" in archive(b"caf\xe9.txt")


def reading_thread(endpoint, received):
    def read():
        while True:
            chunk = endpoint.recv(1 << 20) if isinstance(endpoint, socket.socket) \
                else os.read(endpoint, 1 << 20)
            if not chunk:
                return
            received.append(chunk)
    thread = threading.Thread(target=read)
    thread.start()
    return thread


def write_to(destination_kind, calls, folder):
    """The archive of `calls` through one kind of destination."""
    def through(destination):
        with zipwriter.ZipWriter(destination) as writer:
            support.write_calls(writer, calls)
        return writer
    if destination_kind in ("descriptor", "file", "unbuffered file"):
        path = str(folder / destination_kind)
        if destination_kind == "descriptor":
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            through(fd)
            os.close(fd)
        else:
            with open(path, "wb", buffering=-1 if destination_kind == "file" else 0) as f:
                through(f)
        with open(path, "rb") as f:
            return f.read()
    if destination_kind == "callable":
        pieces = []
        through(pieces.append)
        return b"".join(pieces)
    if destination_kind == "memory":
        return through(None).take()
    if destination_kind == "iterate":
        return b"".join(zipwriter.iterate(lambda writer: support.calls_in_steps(writer, calls)))
    received = []
    if destination_kind == "pipe":
        reader, writer_end = os.pipe()
        thread = reading_thread(reader, received)
        through(writer_end)
        os.close(writer_end)
        thread.join()
        os.close(reader)
    else:
        ours, theirs = socket.socketpair()
        if destination_kind == "socket with a timeout":
            ours.settimeout(30)
        thread = reading_thread(theirs, received)
        through(ours)
        ours.close()
        thread.join()
        theirs.close()
    return b"".join(received)


DESTINATIONS = ["descriptor", "file", "unbuffered file", "callable", "memory", "iterate",
                "pipe", "socket", "socket with a timeout"]


@pytest.mark.parametrize("destination", DESTINATIONS)
def test_every_destination_gets_the_same_bytes(archives, tmp_path, destination):
    calls = streamed_entries()[0] + raw_entries()[0] + mode_entries()[0]
    reference = support.reference_archive(calls, str(tmp_path))
    assert write_to(destination, calls, tmp_path) == reference


def test_iterate_yields_as_written():
    """Each yield of fill sends what was written so far: a large entry goes out in pieces, not
    at the end."""
    block = noise(1 << 20, 4)
    sizes = []

    def fill(writer):
        with writer.open("big.bin", compress=False, mtime=MTIME) as entry:
            for _ in range(4):
                entry.write(block)
                yield
                sizes.append(writer.written)
    chunks = list(zipwriter.iterate(fill))
    assert len(chunks) == 5  # four pieces of the entry, then its descriptor and the end
    assert [len(c) for c in chunks[1:4]] == [1 << 20] * 3
    assert sum(len(c) for c in chunks[:4]) == sizes[-1]

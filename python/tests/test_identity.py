"""The package writes the bytes the C library writes for the same calls, for a table of entry
kinds and through every kind of destination; and unzip, 7-Zip, bsdtar and Python's zipfile
read every kind back as it was written."""
import io
import os
import random
import shutil
import socket
import stat
import tempfile
import subprocess
import threading
import time
import zipfile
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
    # Names of 255, 300 and 3,000 bytes (in folders: a component holds at most 255 bytes).
    names = {"Zürich/Erdbeben.txt": b"utf-8\n", "plain ascii name.txt": b"ascii\n",
             "d/" + "n" * 253: b"255 bytes\n", "l/" + "o" * 200 + "/" + "n" * 97: b"300\n",
             "/".join(["%02d" % i + "x" * 247 for i in range(12)]) + "y": b"3,000 bytes\n"}
    assert sorted(len(n.encode()) for n in names)[-3:] == [255, 300, 3000]
    calls = [("whole", name, data, MTIME, 0, i % 2 == 0) for i, (name, data)
             in enumerate(names.items())]
    calls += [("begin", "s/" + "t" * 250 + "/streamed", MTIME, 0, True, False, False),
              ("data", b"streamed, long name\n"), ("end",)]
    names["s/" + "t" * 250 + "/streamed"] = b"streamed, long name\n"
    return calls, names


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


def deflated_entries():
    whole, streamed = whole_entries(), streamed_entries()
    return whole[0] + streamed[0], dict(whole[1], **streamed[1])


# name: (builder, ZipWriter settings); readers get an offset's bytes before the archive.
CASES = {
    "whole": (whole_entries, {}),
    "streamed": (streamed_entries, {}),
    "raw": (raw_entries, {}),
    "modes": (mode_entries, {}),
    "names": (name_entries, {}),
    "times, both": (time_entries, {}),
    "times, extended in UTC": (time_entries, dict(local_time=False)),
    "times, local DOS alone": (time_entries, dict(extended_time=False)),
    "times, plain records": (time_entries, dict(extended_time=False, local_time=False)),
    "times, NTFS too": (time_entries, dict(ntfs_time=True)),
    "level 1": (deflated_entries, dict(level=1)),
    "level 9": (deflated_entries, dict(level=9)),
    "comment and offset": (whole_entries, dict(comment="Ereignis 2023-11-14, Zürich",
                                               offset=1000)),
    "offset past 4 GiB": (mode_entries, dict(offset=0xFFFFFF00)),
    "65535 entries": (many_entries, {}),
}


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    """Each case's archive, written by Python, once equal to the C writer's."""
    made = {}
    for case, (builder, settings) in CASES.items():
        calls, expected = builder()
        folder = tmp_path_factory.mktemp("case")
        reference = support.reference_archive(calls, str(folder), **settings)
        made[case] = (support.python_archive(calls, **settings), reference, expected, folder)
    return made


def with_stub(folder, archive, offset):
    """The archive in a file after `offset` bytes of a stub (a hole, where it is large)."""
    path = str(folder / "python.zip")
    with open(path, "wb") as f:
        if offset > (1 << 20):
            f.seek(offset)
        else:
            f.write(b"#" * offset)
        f.write(archive)
    return path


@pytest.mark.parametrize("case", list(CASES))
def test_same_bytes_as_c(archives, case):
    written, reference, _, _ = archives[case]
    assert written == reference


@pytest.mark.parametrize("case", list(CASES))
def test_readers_read_every_kind(archives, case):
    written, _, expected, folder = archives[case]
    settings = CASES[case][1]
    offset = settings.get("offset", 0)
    path = with_stub(folder, written, offset)
    support.run(["unzip", "-tqq", path])
    if offset < (1 << 20):  # 7-Zip opens no archive after 100 MB of stub, zipfile's neither
        support.run(["7zz", "t", path])
    if expected is None:  # the count case: every reader lists every entry
        names = ["e%05d" % i for i in range(65535)]
        assert support.run(["bsdtar", "-tf", path]).decode().split() == names
        assert list(support.zipfile_contents(path)) == names
        return
    files = {name: data for name, data in expected.items() if isinstance(data, bytes)}
    read = support.zipfile_contents(path)
    assert {name: read[name] for name in files} == files
    if "comment" in settings:
        with zipfile.ZipFile(path) as z:
            assert z.comment == settings["comment"].encode()
    target = folder / "bsdtar"
    target.mkdir()
    support.run(["bsdtar", "-xf", path, "-C", str(target)])
    extracted = support.extracted_contents(str(target))
    for name, data in expected.items():
        assert extracted.get(name) == data, name[:50]
    folders = set()
    for name in expected:
        while name := os.path.dirname(name):
            folders.add(name)
    assert set(extracted) <= set(expected) | folders


def test_modes_as_given(archives):
    written, _, _, _ = archives["modes"]
    with zipfile.ZipFile(io.BytesIO(written)) as z:
        given = {info.filename: info.external_attr >> 16 for info in z.infolist()}
    expected = dict(MODES, **{"bits-alone.txt": 0o100644, "data/streamed.txt": 0o100640})
    assert given == expected
    # Extracted by an unprivileged user (nobody, when the tests run as root), as users do.
    folder = tempfile.mkdtemp(prefix="zipwriter-modes-")
    try:
        as_user = []
        if os.geteuid() == 0:
            os.chown(folder, 65534, 65534)
            as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        path = os.path.join(folder, "modes.zip")
        with open(path, "wb") as f:
            f.write(written)
        os.chmod(path, 0o644)
        support.run(as_user + ["unzip", "-qq", path, "-d", os.path.join(folder, "out")])
        out = os.path.join(folder, "out")
        for name in ("run.sh", "private.txt", "data/streamed.txt"):
            assert stat.S_IMODE(os.stat(os.path.join(out, name)).st_mode) == \
                expected[name] & 0o777, name
        assert stat.S_IMODE(os.stat(os.path.join(out, "data")).st_mode) == 0o750
        assert os.readlink(os.path.join(out, "link")) == "run.sh"
    finally:
        shutil.rmtree(folder)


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


def test_whole_entries_and_the_central_directory_reach_a_pipe_in_one_write_each(tmp_path):
    """A descriptor gets a stored or raw whole entry, header and data, in one write, and the
    central directory in one: in a packet-mode pipe each read returns what one write wrote."""
    data = text(3000)
    (tmp_path / "file.txt").write_bytes(data)
    os.utime(tmp_path / "file.txt", (MTIME, MTIME))
    reader, writer_end = os.pipe2(os.O_DIRECT)
    try:
        writer = zipwriter.ZipWriter(writer_end)
        writer.write("stored.txt", data, compress=False, mtime=MTIME)
        writer.write_raw("raw.txt", deflated(data), len(data), zlib.crc32(data), mtime=MTIME)
        writer.write_file("file.txt", str(tmp_path / "file.txt"), compress=False, mode=0o644)
        writer.close()
        packets = []
        os.set_blocking(reader, False)
        while True:
            try:
                packets.append(os.read(reader, 1 << 16))
            except BlockingIOError:
                break
    finally:
        os.close(reader)
        os.close(writer_end)
    calls = [("whole", "stored.txt", data, MTIME, 0, False),
             ("raw", "raw.txt", deflated(data), len(data), zlib.crc32(data), MTIME, 0, True),
             ("whole", "file.txt", data, MTIME, 0o644, False)]
    assert b"".join(packets) == support.reference_archive(calls, str(tmp_path))
    assert len(packets) == 4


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


def test_write_file_writes_what_write_and_open_would(tmp_path):
    """write_file: whole up to FILE_PIECE bytes (as write), streamed in pieces of FILE_PIECE
    beyond (as open), with the file's own time and mode; the same bytes as those C calls."""
    piece = zipwriter.FILE_PIECE
    files = {"empty": b"", "small.txt": text(5000), "exactly-a-piece.bin": noise(piece, 5),
             "a-piece-and-one.bin": noise(piece + 1, 6), "pieces.txt": text(2 * piece + 7)}
    calls = []
    writer = zipwriter.ZipWriter()
    for index, (name, data) in enumerate(files.items()):
        path = tmp_path / name
        path.write_bytes(data)
        os.chmod(path, 0o640 + index)
        os.utime(path, (MTIME + index, MTIME + index))
        info = os.stat(path)
        writer.write_file(name, str(path))
        if len(data) <= piece:
            calls.append(("whole", name, data, MTIME + index, info.st_mode, True))
            continue
        calls.append(("begin", name, MTIME + index, info.st_mode, True, False, False))
        calls += [("data", data[i:i + piece]) for i in range(0, len(data), piece)]
        calls.append(("end",))
    writer.close()
    assert writer.take() == support.reference_archive(calls, str(tmp_path))


def test_write_files_and_deflate_in_threads_write_what_write_file_would(tmp_path):
    """write_files (read and deflated ahead in threads, written in order) and write_raw of
    deflate() give the bytes of the calls they stand for, at zlib's default level and at
    another, and stored."""
    files = [("f%03d.txt" % i, text(100 * i)) for i in range(200)]
    files.insert(50, ("large.bin", noise(zipwriter.FILE_PIECE + 10, 7)))  # streamed
    paths = []
    for name, data in files:
        (tmp_path / name).write_bytes(data)
        paths.append((name, str(tmp_path / name)))
    for settings, compress in (({}, True), ({"level": 1}, True), ({}, False)):
        one = zipwriter.ZipWriter(**settings)
        for name, path in paths:
            one.write_file(name, path, compress=compress)
        one.close()
        threaded = zipwriter.ZipWriter(**settings)
        threaded.write_files(iter(paths), threads=4, compress=compress)
        threaded.close()
        assert threaded.take() == one.take()
    whole, raw = zipwriter.ZipWriter(level=9), zipwriter.ZipWriter()
    for name, data in files[:20]:
        whole.write(name, data, mtime=MTIME)
        deflated, crc = zipwriter.deflate(data, level=9)
        assert crc == zlib.crc32(data)
        raw.write_raw(name, deflated, len(data), crc, mtime=MTIME)
    whole.close()
    raw.close()
    assert raw.take() == whole.take()

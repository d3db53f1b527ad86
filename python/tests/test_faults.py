"""Failures come out as Python exceptions that say why, never as a crash, a signal or a line
on standard error: write failures (a departed socket peer, a full file system, /dev/full, an
output that raises), bad arguments, calls out of order; and no failed or abandoned entry is
ever listed in the central directory."""
import errno
import io
import json
import os
import re
import socket
import subprocess
import sys
import zipfile
import zlib

import pytest

import support
import zipwriter

MTIME = 1700000000

# Run in a process of its own: SIGPIPE at its default action, as a server that restored it
# has, and standard error kept apart. Prints what each departed peer raised.
DEPARTED_PEERS = r"""
import errno, signal, socket, sys, zipwriter
signal.signal(signal.SIGPIPE, signal.SIG_DFL)

def departed(kind, timeout):
    if kind == "unix":
        ours, theirs = socket.socketpair()
        theirs.close()
    else:
        listener = socket.create_server(("127.0.0.1", 0))
        ours = socket.create_connection(listener.getsockname())
        theirs, _ = listener.accept()
        theirs.close()
        listener.close()
    ours.settimeout(timeout)
    writer = zipwriter.ZipWriter(ours)
    try:
        for i in range(1000):  # TCP takes a write or two to learn the peer is gone
            writer.write("e%d.bin" % i, bytes(65536), compress=False)
        print(kind, timeout, "no error")
    except OSError as e:
        print(kind, timeout, errno.errorcode[e.errno], type(e).__name__, e.filename,
              "|", e.strerror, "|", " ".join(getattr(e, "__notes__", [])))
    writer.abort()
    ours.close()

for kind in ("unix", "tcp"):
    for timeout in (None, 30.0):
        departed(kind, timeout)
print("alive")
"""


def python(script, **options):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120,
                          env=support.python_environment(), **options)


def test_departed_socket_peer_raises_epipe_and_the_process_lives():
    result = python(DEPARTED_PEERS)
    assert result.stderr == b""
    assert result.returncode == 0
    lines = result.stdout.decode().splitlines()
    assert lines[-1] == "alive"
    # The library's own send, for a blocking socket: its message, the entry's name.
    unix, unix_timeout, tcp, tcp_timeout = lines[:4]
    assert unix.startswith("unix None EPIPE BrokenPipeError e0.bin | "
                           "Error writing ZIP local header: Broken pipe")
    # sendall (MSG_NOSIGNAL) for a socket with a timeout: its own error, the library's line
    # as a note.
    assert unix_timeout.startswith("unix 30.0 EPIPE BrokenPipeError")
    assert "Error writing ZIP local header: Broken pipe" in unix_timeout.split("|")[2]
    # A TCP peer that left answers with a reset first, or the pipe is broken at once.
    for line in (tcp, tcp_timeout):
        assert line.split()[2] in ("EPIPE", "ECONNRESET"), line


def test_dev_full_raises_enospc_with_the_librarys_message():
    fd = os.open("/dev/full", os.O_WRONLY)
    try:
        writer = zipwriter.ZipWriter(fd)
        with pytest.raises(OSError) as raised:
            writer.write("first.txt", b"data")
        assert raised.value.errno == errno.ENOSPC
        assert raised.value.filename == "first.txt"
        assert raised.value.strerror == \
            "Error writing ZIP local header: No space left on device"
        with pytest.raises(OSError) as raised:
            writer.open("streamed.txt")
        assert raised.value.errno == errno.ENOSPC
        with pytest.raises(OSError) as raised:
            writer.close()
        assert raised.value.errno == errno.ENOSPC
        assert "Error writing end of central directory record" in raised.value.strerror
        assert writer.closed
    finally:
        os.close(fd)
    # Through a file object: the file's own exception, the library's line as a note.
    with open("/dev/full", "wb", buffering=0) as f:
        writer = zipwriter.ZipWriter(f)
        with pytest.raises(OSError) as raised:
            writer.write("first.txt", b"data")
        assert raised.value.errno == errno.ENOSPC
        assert any("Error writing ZIP local header" in n for n in raised.value.__notes__)
        writer.abort()


@pytest.fixture
def small_tmpfs(tmp_path):
    mountpoint = tmp_path / "full"
    mountpoint.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                              str(mountpoint)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here (needs root): " + mounted.stderr.decode())
    try:
        yield mountpoint
    finally:
        subprocess.run(["umount", str(mountpoint)], check=True)


def fill_until_full(mountpoint, name, size):
    with open(mountpoint / name, "wb") as f:
        f.write(os.urandom(size))


def test_full_file_system_lists_only_whole_entries(small_tmpfs):
    """Entries whose writes fail with ENOSPC (a streamed one mid-way, whole ones) are left
    out; once space is freed the archive goes on and its central directory lists exactly the
    entries that were written whole, which every reader reads back."""
    fill_until_full(small_tmpfs, "room-1", 300 * 1024)
    fill_until_full(small_tmpfs, "room-2", 100 * 1024)
    path = small_tmpfs / "archive.zip"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    writer = zipwriter.ZipWriter(fd)
    writer.write("before.txt", b"written whole before the disk filled\n", mtime=MTIME)
    with pytest.raises(OSError) as raised:
        with writer.open("streamed.bin", compress=False, mtime=MTIME) as entry:
            while True:
                entry.write(os.urandom(65536))
    assert raised.value.errno == errno.ENOSPC
    assert raised.value.filename == "streamed.bin"
    os.unlink(small_tmpfs / "room-1")
    whole, failed = [], None
    for i in range(100):
        name = "whole-%02d.bin" % i
        try:
            writer.write(name, os.urandom(40000), compress=False, mtime=MTIME)
            whole.append(name)
        except OSError as e:
            assert e.errno == errno.ENOSPC and e.filename == name
            failed = name
            break
    assert failed is not None and len(whole) > 2
    os.unlink(small_tmpfs / "room-2")
    writer.close()
    os.close(fd)
    with zipfile.ZipFile(path) as z:
        assert z.namelist() == ["before.txt"] + whole
        assert z.testzip() is None
    support.run(["unzip", "-tqq", str(path)])
    support.run(["7zz", "t", str(path)])


# Run in a process of its own, as the file size limit and SIGXFSZ are the process's: the
# archive's file is limited so that one write of the package (a whole entry's header and data
# sent together, or close's gathered central directory) stops at a chosen byte, the bytes
# before it written and the rest refused with EFBIG; then the limit is lifted and the archive
# goes on. Prints, for each (kind, cut): where the cut write began, `written` after it, and
# what it raised.
CUT_WRITES = r"""
import errno, json, os, resource, signal, sys, zipwriter
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
folder, source, cuts = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with open(source, "rb") as f:
    data = f.read()
deflated, crc = zipwriter.deflate(data)
T = 1700000000
cut_write = {
    "write": lambda w: w.write("cut.bin", data, compress=False, mtime=T),
    "write_file": lambda w: w.write_file("cut.bin", source, compress=False, mtime=T),
    "write_raw": lambda w: w.write_raw("cut.bin", deflated, len(data), crc, mtime=T),
    "close": lambda w: w.close(),
}
results = []
for kind, cut in cuts:
    fd = os.open(os.path.join(folder, "%s-%d.zip" % (kind, cut)),
                 os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    writer = zipwriter.ZipWriter(fd)
    for i in range(3):
        writer.write("before-%d.txt" % i, b"written whole before the cut\n", mtime=T)
    start = writer.written
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (start + cut, limit[1]))
    try:
        cut_write[kind](writer)
        failure = None
    except OSError as e:
        failure = [errno.errorcode[e.errno], e.strerror, e.filename]
    resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    results.append([kind, cut, start, writer.written, failure])
    if kind != "close":
        writer.write("after.txt", b"written whole after the cut\n", mtime=T)
        writer.close()
    os.close(fd)
print(json.dumps(results))
"""


def test_a_write_cut_anywhere_counts_and_lists_only_what_reached_the_file(tmp_path):
    """A whole entry's header and data go out in one write, and close's records in another:
    cut anywhere, the failure is the one the library meets writing the file itself (the
    record named, errno EFBIG), `written` counts exactly the bytes that reached the file, the
    entry cut short is not listed, and once the file may grow the archive goes on with every
    offset right; a central directory cut short leaves a prefix of the whole archive."""
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(3000))
    header = 30 + len("cut.bin") + 9  # the extended timestamp field: 9 bytes
    data = {"write": 3000, "write_file": 3000,
            "write_raw": len(zipwriter.deflate(source.read_bytes())[0])}
    cuts = [(kind, cut) for kind, size in data.items()
            for cut in (0, 1, header - 1, header, header + 1, header + size - 1)]
    whole = zipwriter.ZipWriter()
    for i in range(3):
        whole.write("before-%d.txt" % i, b"written whole before the cut\n", mtime=MTIME)
    start = whole.written
    whole.close()
    uncut = whole.take()
    directory = len(uncut) - start
    cuts += [("close", cut) for cut in (0, 1, 50, directory - 22, directory - 21, directory - 1)]
    result = subprocess.run([sys.executable, "-c", CUT_WRITES, str(tmp_path), str(source),
                             json.dumps(cuts)], capture_output=True, timeout=120,
                            env=support.python_environment())
    assert result.returncode == 0 and result.stderr == b"", result.stderr
    before = ["before-%d.txt" % i for i in range(3)]
    for kind, cut, begun, written, failure in json.loads(result.stdout):
        case = "%s cut at byte %d" % (kind, cut)
        path = tmp_path / ("%s-%d.zip" % (kind, cut))
        assert begun == start and written == start + cut, case
        code, message, name = failure
        assert code == "EFBIG", case
        if kind == "close":
            # Every record went in the write of the end record, which the library names.
            assert message.startswith("Error writing end of central directory record: "
                                      "File too large") and name is None, case
            assert path.read_bytes() == uncut[:start + cut], case
            with pytest.raises(zipfile.BadZipFile):
                zipfile.ZipFile(path)
            continue
        record = "ZIP local header" if cut < header else "ZIP entry data"
        assert message.startswith("Error writing " + record) and name == "cut.bin", case
        contents = support.zipfile_contents(str(path))
        assert list(contents) == before + ["after.txt"], case
        assert contents["after.txt"] == b"written whole after the cut\n", case
        support.run(["unzip", "-tqq", str(path)])


class Output:
    """A callable destination that misbehaves at its `at`th call, as `how` says."""

    def __init__(self, at, how):
        self.at, self.how, self.calls, self.pieces = at, how, 0, []

    def write(self, data):
        self.calls += 1
        if self.calls == self.at:
            if self.how == "raise":
                raise PermissionError(errno.EACCES, "quota exceeded")
            if self.how == "interrupt":
                raise KeyboardInterrupt
            if self.how == "none":
                return None
            if self.how == "text":
                return "all of it"
            if self.how == "too many":
                return len(data) + 1
        if self.how == "partial":
            data = data[:1000]  # a raw file may take part: the rest is offered again
        self.pieces.append(bytes(data))
        return len(data)


@pytest.mark.parametrize("how, exception", [
    ("raise", PermissionError), ("interrupt", KeyboardInterrupt),
    ("none", BlockingIOError), ("text", TypeError), ("too many", ValueError),
])
def test_output_failure_is_raised_as_it_was_and_the_entry_left_out(how, exception):
    output = Output(3, how)  # the second entry's header
    writer = zipwriter.ZipWriter(output)
    writer.write("first.txt", b"one\n", mtime=MTIME)
    with pytest.raises(exception) as raised:
        writer.write("second.txt", b"two\n", mtime=MTIME)
    assert any("Error writing ZIP local header" in n
               for n in getattr(raised.value, "__notes__", []))
    writer.write("third.txt", b"three\n", mtime=MTIME)
    writer.close()
    archive = b"".join(output.pieces)
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        assert z.namelist() == ["first.txt", "third.txt"]
        assert z.read("third.txt") == b"three\n"


def test_partial_counts_are_resumed():
    calls = [("whole", "a.txt", b"a" * 5000, MTIME, 0, True),
             ("whole", "b.bin", os.urandom(3000), MTIME, 0, False)]
    output = Output(0, "partial")
    with zipwriter.ZipWriter(output) as writer:
        support.write_calls(writer, calls)
    assert b"".join(output.pieces) == support.python_archive(calls)


def test_close_gathers_the_central_directory_into_few_writes():
    """The library writes a record an entry at close; the output gets them gathered, in
    writes of up to 256 KiB (a write method that takes part of each offered the rest), the
    same bytes in the end."""
    calls = [("whole", "e%04d.txt" % i, b"%d" % i, MTIME, 0, False) for i in range(5000)]
    output = Output(0, "partial")  # takes 1000 bytes a call
    writer = zipwriter.ZipWriter(output)
    support.write_calls(writer, calls)
    entries_calls, entries_bytes = output.calls, writer.written
    writer.close()
    archive = support.python_archive(calls)
    assert b"".join(output.pieces) == archive
    directory = len(archive) - entries_bytes  # 5000 records and the end record: 320 KB
    gathered_writes = -(-directory // (256 << 10))
    assert output.calls - entries_calls <= -(-directory // 1000) + gathered_writes


def test_to_a_descriptor_a_whole_entry_and_the_directory_are_one_write_each(tmp_path):
    """To a descriptor a stored whole entry (write, write_file) or a raw one goes out with its
    local header in one write, and close() sends the central directory with the end record:
    a packet-mode pipe, where every write is a packet of its own, gets one packet an entry
    and one at close, and the bytes of the archive written to memory."""
    path = tmp_path / "file.txt"
    path.write_bytes(b"from a file\n" * 20)
    data = b"station IU.ANMO\n" * 30
    deflated = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw = deflated.compress(data) + deflated.flush()

    def entries(writer):
        writer.write("stored.txt", data, mtime=MTIME, compress=False)
        writer.write_file("file.txt", str(path), mtime=MTIME, compress=False)
        writer.write_raw("raw.txt", raw, len(data), zlib.crc32(data), mtime=MTIME)

    read_end, write_end = os.pipe2(os.O_DIRECT)
    try:
        writer = zipwriter.ZipWriter(write_end)
        entries(writer)
        writer.close()
        os.close(write_end)
        write_end = -1
        packets = []
        while True:
            packet = os.read(read_end, 65536)  # one packet a read
            if not packet:
                break
            packets.append(packet)
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
    memory = zipwriter.ZipWriter()
    entries(memory)
    memory.close()
    assert b"".join(packets) == memory.take()
    assert len(packets) == 4, [len(p) for p in packets]


def test_an_output_failing_at_close_raises_its_own_exception():
    output = Output(5, "raise")  # close's first write: the gathered central directory
    writer = zipwriter.ZipWriter(output)
    writer.write("a.txt", b"a", mtime=MTIME)
    writer.write("b.txt", b"b", mtime=MTIME)
    with pytest.raises(PermissionError) as raised:
        writer.close()
    assert raised.value.errno == errno.EACCES
    assert any("Error writing end of central directory record" in note
               for note in raised.value.__notes__)
    assert writer.closed and writer.written == sum(len(piece) for piece in output.pieces)


def test_an_output_calling_its_own_writer_is_refused():
    writer = None

    def output(data):
        writer.write("inner.txt", b"")
    writer = zipwriter.ZipWriter(output)
    with pytest.raises(RuntimeError, match="in a call already"):
        writer.write("outer.txt", b"")
    writer.abort()


BAD_ARGUMENTS = [
    # (call, arguments, keywords, exception, words of its message)
    ("write", (1, b""), {}, TypeError, "str or bytes"),
    ("write", ("a\0b", b""), {}, ValueError, "zero byte"),
    ("write", ("n" * 65536, b""), {}, ValueError, "longer than 65535"),
    ("write", ("é" * 32768, b""), {}, ValueError, "longer than 65535"),
    ("write", ("a", "text"), {}, TypeError, "bytes-like"),
    ("write", ("a", b""), {"mtime": "now"}, TypeError, "mtime"),
    ("write", ("a", b""), {"mtime": 1e300}, ValueError, "mtime"),
    ("write", ("a", b""), {"mtime": float("nan")}, ValueError, "mtime"),
    ("write", ("a", b""), {"mtime": 2 ** 63}, ValueError, "mtime"),
    ("write", ("a", b""), {"mode": -1}, ValueError, "mode"),
    ("write", ("a", b""), {"mode": 0x10000}, ValueError, "mode"),
    ("write", ("a", b""), {"mode": "0644"}, TypeError, "mode"),
    ("write", ("a", b""), {"level": 9}, TypeError, "level"),
    ("write_raw", ("a", b"abc", 4, 0), {"compress": False}, ValueError,
     "zs_writeentryraw(a): Stored data of 3 bytes with an uncompressed size of 4"),
    ("write_raw", ("a", b"abc", -1, 0), {}, ValueError, "Negative uncompressed size -1"),
    ("write_raw", ("a", b"abc", 3, -1), {}, ValueError, "crc"),
    ("write_raw", ("a", b"abc", 3, 2 ** 32), {}, ValueError, "crc"),
    ("open", ("a",), {"mode": 1 << 20}, ValueError, "mode"),
    ("open", (b"a\0",), {}, ValueError, "zero byte"),
]


@pytest.mark.parametrize("call, arguments, keywords, exception, words", BAD_ARGUMENTS)
def test_bad_arguments_raise_before_anything_is_written(call, arguments, keywords, exception,
                                                        words):
    writer = zipwriter.ZipWriter()
    with pytest.raises(exception, match=re.escape(words)):
        getattr(writer, call)(*arguments, **keywords)
    assert writer.written == 0
    writer.write("good.txt", b"good\n", mtime=MTIME)  # the writer goes on
    writer.close()
    with zipfile.ZipFile(io.BytesIO(writer.take())) as z:
        assert z.namelist() == ["good.txt"]


@pytest.mark.parametrize("destination, words", [
    ("archive.zip", "not a path"), (True, "a destination"), (-1, "negative"),
    (io.StringIO(), "binary"),
])
def test_bad_destinations(destination, words):
    with pytest.raises((TypeError, ValueError), match=words):
        zipwriter.ZipWriter(destination)


@pytest.mark.parametrize("settings, exception, words", [
    (dict(level=0), ValueError, "zs_setlevel: Level 0 is not 1 to 9"),
    (dict(level=10), ValueError, "zs_setlevel: Level 10 is not 1 to 9"),
    (dict(level="9"), TypeError, "integer"),
    (dict(comment=b"x" * 65536), ValueError, "A comment of 65536 bytes is longer than 65535"),
    (dict(comment=b"a PK\x05\x06 b"), ValueError, "zs_setcomment"),
    (dict(comment=7), TypeError, "a comment must be str, bytes or None"),
    (dict(offset=-1), ValueError, "zs_setstartoffset"),
])
def test_bad_settings(settings, exception, words):
    with pytest.raises(exception, match=re.escape(words)):
        zipwriter.ZipWriter(**settings)
    if "level" not in settings:
        with pytest.raises(exception, match=re.escape(words)):
            zipwriter.length([], **settings)


def test_write_file_refusals(tmp_path):
    """Files that cannot be archived as asked raise OSError and leave nothing listed; a
    smaller size cuts the file; dir_fd and follow_symlinks=False open as os.open does."""
    piece = zipwriter.FILE_PIECE
    (tmp_path / "small").write_bytes(b"s" * 1000)
    (tmp_path / "big").write_bytes(b"b" * (2 * piece))
    os.symlink("small", tmp_path / "link")
    os.mkfifo(tmp_path / "fifo")
    writer = zipwriter.ZipWriter()
    refusals = [
        (dict(path=str(tmp_path / "missing")), FileNotFoundError, "No such file"),
        (dict(path=str(tmp_path)), OSError, "is not a regular file"),
        (dict(path=str(tmp_path / "fifo")), OSError, "is not a regular file"),  # and no hang
        (dict(path=str(tmp_path / "link"), follow_symlinks=False), OSError,
         "Too many levels of symbolic links"),
        (dict(path=str(tmp_path / "small"), size=1001), OSError,
         "the file ended at byte 1000 of the 1001 planned"),
        (dict(path=str(tmp_path / "big"), size=3 * piece), OSError,
         "the file ended at byte %d of the %d planned" % (2 * piece, 3 * piece)),
        (dict(path=str(tmp_path / "small"), size=-1), ValueError, "size must be 0 or more"),
        (dict(path=str(tmp_path / "small"), size=2 ** 64), ValueError, "size must be 0 or more"),
        (dict(path=str(tmp_path / "small"), size="10"), TypeError, "size must be int or None"),
        (dict(path=str(tmp_path / "small"), level=1), TypeError,
         "write_file() got an unexpected keyword argument 'level'"),
        (dict(path=3), TypeError, "expected str, bytes or os.PathLike"),
    ]
    for arguments, exception, words in refusals:
        path = arguments.pop("path")
        with pytest.raises(exception, match=re.escape(words)) as raised:
            writer.write_file("refused", path, **arguments)
        if isinstance(path, str) and exception not in (ValueError, TypeError):
            assert path in str(raised.value)
    before = writer.written
    writer.write_file("cut", str(tmp_path / "big"), size=10, compress=False)
    directory = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        writer.write_file("relative", "small", dir_fd=directory, follow_symlinks=False)
    finally:
        os.close(directory)
    writer.close()
    assert writer.written > before
    with zipfile.ZipFile(io.BytesIO(writer.take())) as z:
        assert z.namelist() == ["cut", "relative"]  # the big file cut short is left out
        assert z.read("cut") == b"b" * 10 and z.read("relative") == b"s" * 1000
        assert z.testzip() is None


def test_write_files_stops_at_the_first_failure_in_order(tmp_path):
    paths = []
    for i in range(100):
        (tmp_path / str(i)).write_bytes(b"%d" % i * 100)
        paths.append((str(i), str(tmp_path / str(i))))
    paths[60] = ("missing", str(tmp_path / "missing"))
    writer = zipwriter.ZipWriter()
    with pytest.raises(FileNotFoundError):
        writer.write_files(paths, threads=4)
    writer.close()
    with zipfile.ZipFile(io.BytesIO(writer.take())) as z:
        assert z.namelist() == [name for name, _ in paths[:60]]
    with pytest.raises(ValueError, match="level must be 1 to 9"):
        zipwriter.deflate(b"x", level=0)


def test_calls_out_of_order_are_refused_and_the_open_entry_goes_on():
    writer = zipwriter.ZipWriter()
    entry = writer.open("open.txt", mtime=MTIME)
    entry.write(b"before ")
    refusals = [
        (lambda: writer.write("b.txt", b""), "zs_writeentry(b.txt): Streamed entry open.txt "
                                              "is still open"),
        (lambda: writer.write_raw("c.txt", b"", 0, 0), "zs_writeentryraw(c.txt): Streamed "
                                                         "entry open.txt is still open"),
        (lambda: writer.open("d.txt"), "zs_entrybeginx(d.txt): Streamed entry open.txt "
                                       "is still open"),
        (lambda: writer.close(), "zs_finish: Streamed entry open.txt is still open"),
        (lambda: entry.write_raw(b"x", 1, zlib.crc32(b"x")), "takes write()"),
    ]
    for call, words in refusals:
        with pytest.raises(zipwriter.OrderError, match=re.escape(words)):
            call()
    written = writer.written
    entry.write(b"after")
    entry.close()
    with pytest.raises(zipwriter.OrderError, match="ended"):
        entry.write(b"more")
    raw = writer.open("raw.bin", raw=True, compress=False)
    with pytest.raises(zipwriter.OrderError, match="takes write_raw"):
        raw.write(b"x")
    raw.write_raw(b"x", 1, zlib.crc32(b"x"))
    raw.close()
    assert writer.written > written
    writer.close()
    for call in (lambda: writer.write("late.txt", b""), lambda: writer.open("late.txt")):
        with pytest.raises(zipwriter.OrderError, match="closed"):
            call()
    writer.close()  # a second close does nothing
    with zipfile.ZipFile(io.BytesIO(writer.take())) as z:
        assert z.namelist() == ["open.txt", "raw.bin"]
        assert z.read("open.txt") == b"before after"
    with pytest.raises(ValueError, match="without a destination"):
        zipwriter.ZipWriter(lambda data: None).take()


def test_abandoned_entries_are_left_out_and_the_archive_goes_on():
    writer = zipwriter.ZipWriter()
    writer.write("first.txt", b"1", mtime=MTIME)
    with pytest.raises(RuntimeError):
        with writer.open("failed-source.txt", mtime=MTIME) as entry:
            entry.write(b"half of it")
            raise RuntimeError("the source could not be read")
    dropped = writer.open("dropped.txt", mtime=MTIME)
    dropped.write(b"never ended")
    del dropped  # dropped without close(): its data may be cut short
    writer.write("last.txt", b"2", mtime=MTIME)
    writer.close()
    with zipfile.ZipFile(io.BytesIO(writer.take())) as z:
        assert z.namelist() == ["first.txt", "last.txt"]
        assert z.testzip() is None


def test_a_with_block_left_by_an_exception_writes_no_central_directory():
    pieces = []
    with pytest.raises(KeyError):
        with zipwriter.ZipWriter(pieces.append) as writer:
            writer.write("a.txt", b"a")
            raise KeyError("stop")
    assert writer.closed
    archive = b"".join(pieces)
    assert archive.startswith(b"PK\x03\x04") and b"PK\x05\x06" not in archive
    with pytest.raises(zipfile.BadZipFile):
        zipfile.ZipFile(io.BytesIO(archive))

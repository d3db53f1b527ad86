"""Every path of every call gives back what it took: each scenario, success or failure, run
a few hundred times, leaves the interpreter's block count and the C heap (mallinfo2) where
the first runs left them. (The ASan build runs without leak detection, as the interpreter
keeps allocations until exit; this covers the module's own.)"""
import ctypes
import errno
import gc
import os
import sys

import pytest

import zipwriter

MTIME = 1700000000


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2
SANITIZED = bool(os.environ.get("ASAN_OPTIONS")) and "LD_PRELOAD" in os.environ


def heap():
    gc.collect()
    return sys.getallocatedblocks(), libc.mallinfo2().uordblks + libc.mallinfo2().hblkhd


def whole_and_streamed():
    with zipwriter.ZipWriter() as writer:
        writer.write("a.txt", b"x" * 5000, mtime=MTIME, mode=0o644)
        writer.write_raw("r", b"abc", 3, 0x352441c2, compress=False)
        with writer.open("s.txt", mtime=MTIME) as entry:
            entry.write(b"y" * 300000)
        with writer.open("raw", raw=True, compress=False) as entry:
            entry.write_raw(b"abc", 3, 0x352441c2)
    writer.take()


def failed_writes():
    fd = os.open("/dev/full", os.O_WRONLY)
    try:
        writer = zipwriter.ZipWriter(fd, comment="c")
        for call in (lambda: writer.write("a", b"x"), lambda: writer.open("b"),
                     lambda: writer.close()):
            with pytest.raises(OSError):
                call()
    finally:
        os.close(fd)


def raising_output():
    def output(data):
        raise PermissionError(errno.EACCES, "no")
    writer = zipwriter.ZipWriter(output)
    with pytest.raises(PermissionError):
        writer.write("a", b"x" * 100000)


def refusals():
    writer = zipwriter.ZipWriter()
    entry = writer.open("open")
    for call in (lambda: writer.write("b", b""), lambda: writer.close(),
                 lambda: writer.write("n" * 70000, b""), lambda: writer.write("a", b"", mode=-1),
                 lambda: writer.write_raw("a", b"abc", 4, 0, compress=False)):
        with pytest.raises(ValueError):
            call()
    entry.write(b"data")
    del entry  # abandoned
    writer.abort()
    with pytest.raises(ValueError):
        zipwriter.ZipWriter(level=12)


def unclosed():
    writer = zipwriter.ZipWriter(lambda data: None)
    writer.write("a", b"x")
    writer.open("b").write(b"y")


def lengths_and_deflate():
    plans = [zipwriter.Plan("a", 10, MTIME), zipwriter.Plan("b", 1, MTIME, streamed=True)]
    zipwriter.length(plans, comment="comment")
    with pytest.raises(ValueError):
        zipwriter.length(plans + [zipwriter.Plan("c", -1, MTIME)])
    zipwriter.deflate(b"z" * 100000, level=9)


def files(tmp_path):
    (tmp_path / "f").write_bytes(b"f" * (zipwriter.FILE_PIECE + 5))
    writer = zipwriter.ZipWriter()
    writer.write_file("f", tmp_path / "f")
    with pytest.raises(OSError):
        writer.write_file("g", tmp_path / "missing")
    with pytest.raises(OSError):
        writer.write_file("f", tmp_path / "f", size=zipwriter.FILE_PIECE + 6)
    writer.write_files([("f", tmp_path / "f"), ("f2", tmp_path / "f")], threads=2)
    writer.close()


@pytest.mark.parametrize("scenario", [whole_and_streamed, failed_writes, raising_output,
                                      refusals, unclosed, lengths_and_deflate, files])
def test_nothing_is_kept(scenario, tmp_path):
    run = (lambda: scenario(tmp_path)) if scenario is files else scenario
    for _ in range(20):  # caches, free lists and the first allocations settle
        run()
    blocks, memory = heap()
    for _ in range(200):
        run()
    blocks_after, memory_after = heap()
    assert blocks_after - blocks < 100
    if not SANITIZED:  # ASan's allocator keeps its own books
        assert memory_after - memory < 256 * 1024

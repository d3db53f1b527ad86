"""Stream ZIP archives forward-only: to a file, a pipe, a socket, a callable or a generator.

zipwriter writes an archive front to back and never seeks or reads back, so the destination
may be anything that takes bytes: a file, a pipe, a socket, a web response. It is a thin layer
over the zipwriter C library, which deflates with zlib and writes without holding the GIL:
archives written in several threads use several cores.

    import zipwriter

    with open("event.zip", "wb") as f, zipwriter.ZipWriter(f) as archive:
        archive.write("notes.txt", b"M 4.2 ...", mtime=1700000000)       # deflated
        archive.write("trace.bin", samples, compress=False, mode=0o644)  # stored
        with archive.open("waveform.mseed") as entry:                    # streamed
            shutil.copyfileobj(source, entry)
    # leaving the with block writes the central directory; an exception leaves it out

Destinations (ZipWriter's first argument):
    a binary file object     its write() takes the bytes (a raw file may take part of them)
    an int                   a descriptor, written in C without the GIL (blocking; not closed)
    a socket.socket          its descriptor, sent with MSG_NOSIGNAL: a peer that went away
                             raises BrokenPipeError (errno EPIPE), never SIGPIPE; a socket
                             with a timeout is written by sendall(), which keeps the timeout
    a callable               called with each piece as bytes; its result is ignored
    None (the default)       kept in memory until take(): see iterate() for web responses

Entries:
    write(name, data, ...)                 a whole entry: CRC and sizes in its header
    write_file(name, path, ...)            a file, read without the GIL: whole up to 1 MiB,
                                           streamed beyond (Plan.file() plans the same)
    write_files([(name, path)...])         the same for many, deflated ahead in threads
    open(name, ...)                        a streamed entry: a writable binary stream whose
                                           close() ends it (CRC and sizes follow the data)
    write_raw(name, data, size, crc, ...)  data deflated (or stored) elsewhere, as it is
    open(name, raw=True) + write_raw(...)  the same in pieces

Every entry call takes mtime (seconds since 1970, as os.stat gives it; None: now), mode (a
Unix mode, st_mode or permission bits; None: none) and compress (deflate, or store). Names
are str (stored as UTF-8; surrogate escapes from os.fsdecode go back to their bytes) or bytes,
whole up to MAX_NAME (65,535) bytes, never cut. Times go into the extended timestamp field
(the exact second, which unzip, bsdtar and 7-Zip restore in any time zone, from 1970 to 2106)
and the DOS field in local time, as zip writes them; ZipWriter(..., ntfs_time=True) adds the
NTFS field, and extended_time=False, local_time=False writes the library's plain records (a
DOS time in UTC alone).

length(plans) gives the exact length of an archive before it is written, from the names,
sizes and kinds of its entries (stored entries, and raw entries whose compressed size is
known): a web server sends it as Content-Length.

Errors are exceptions, and nothing is printed:
    OSError      a write failed: errno says why (BrokenPipeError, ENOSPC...), the message is
                 the library's, filename the entry's name. The failed entry is not listed:
                 the archive may go on, and close() lists only whole entries.
    OrderError   (a ValueError) a call out of order: an entry or close() while a streamed
                 entry is open, any call on a closed writer. Nothing was written.
    ValueError   an argument the library refuses (a name too long or holding a zero byte, a
    TypeError    negative size, a mode past 0o177777...), before anything is written.
    the output's own exception, when a callable destination raised one; the library's line
                 is added to it as a note.

Threads: each writer is used by one thread at a time (a call from a second thread while one
runs raises RuntimeError); different writers in different threads run in parallel.
"""
import collections
import io
import itertools
import os
import socket
from typing import Callable, Iterable, Iterator, NamedTuple, Optional, Tuple, Union

from . import _zipwriter
from ._zipwriter import FILE_PIECE, LIBRARY_VERSION, MAX_NAME, OrderError, deflate

__all__ = ["ZipWriter", "EntryStream", "Plan", "length", "iterate", "deflate", "OrderError",
           "MAX_NAME", "FILE_PIECE", "LIBRARY_VERSION"]

Name = Union[str, bytes]
Path = Union[str, bytes, "os.PathLike[str]"]
Time = Union[int, float, None]


def _timeflags(extended_time: bool, local_time: bool, ntfs_time: bool) -> int:
    return ((_zipwriter.TIMES_EXTENDED if extended_time else 0)
            | (_zipwriter.TIMES_LOCAL if local_time else 0)
            | (_zipwriter.TIMES_NTFS if ntfs_time else 0))


def _output(destination):
    """The output kind, its target and the object to keep alive, for a destination."""
    if destination is None:
        return _zipwriter.OUTPUT_MEMORY, None, None
    if isinstance(destination, bool):
        raise TypeError("a destination must be a file, a descriptor, a socket or a callable")
    if isinstance(destination, int):
        return _zipwriter.OUTPUT_DESCRIPTOR, destination, None
    if isinstance(destination, socket.socket):
        if destination.gettimeout() is None:
            # Blocking: the library sends on the descriptor itself, with MSG_NOSIGNAL.
            return _zipwriter.OUTPUT_DESCRIPTOR, destination.fileno(), destination
        sendall = destination.sendall

        def send(data: bytes) -> None:
            sendall(data, socket.MSG_NOSIGNAL)
        return _zipwriter.OUTPUT_CALLABLE, send, destination
    if isinstance(destination, io.TextIOBase):
        raise TypeError("a ZIP archive needs a binary file, not a text file")
    if isinstance(destination, (str, bytes, os.PathLike)):
        raise TypeError("a destination is an open file, not a path: open(path, 'wb')")
    write = getattr(destination, "write", None)
    if callable(write):
        return _zipwriter.OUTPUT_WRITEMETHOD, write, destination
    if callable(destination):
        return _zipwriter.OUTPUT_CALLABLE, destination, None
    raise TypeError("a destination must be a file, a descriptor, a socket or a callable, not "
                    + type(destination).__name__)


class ZipWriter(_zipwriter.Writer):
    """An archive being written to `destination` (see the module's help for the kinds).

    ZipWriter(destination=None, *, extended_time=True, local_time=True, ntfs_time=False,
              level=None, comment=None, offset=0)

    A context manager: leaving the with block closes the writer (close() writes the central
    directory), or aborts it when the block ends by an exception (no central directory, so
    no reader takes the archive for complete). The destination is not closed.
    extended_time: add the extended timestamp field (0x5455, the exact second, for times
    from 1970 to 2106). local_time: the DOS time field in local time (TZ), as extractors
    read it; False writes it in UTC. ntfs_time: add the NTFS field too (0x000a, 36 bytes a
    header), which 7-Zip and Java read for any year.
    level: zlib's deflate level for deflated entries, 1 (fastest) to 9 (smallest), or None
    for zlib's default (6), the level Python's zipfile uses by default.
    comment: the archive comment (str in UTF-8, or bytes), at most 65,535 bytes.
    offset: bytes the destination already holds before the archive (a stub, a header of
    your own, say f.tell()): every offset in the records counts them, so readers of the
    whole file find the entries.
    """

    def __init__(self, destination=None, *, extended_time: bool = True,
                 local_time: bool = True, ntfs_time: bool = False,
                 level: Optional[int] = None, comment: Union[str, bytes, None] = None,
                 offset: int = 0) -> None:
        output, target, keepalive = _output(destination)
        super().__init__(output, target, keepalive,
                         timeflags=_timeflags(extended_time, local_time, ntfs_time),
                         level=-1 if level is None else level, comment=comment, offset=offset)
        self._level = level

    def write_files(self, files: Iterable[Tuple[Name, Path]], *, compress: bool = True,
                    threads: Optional[int] = None) -> None:
        """Write each (name, path) of `files` as write_file(name, path, compress=compress)
        would, in order, with the same bytes. Deflated files up to FILE_PIECE bytes are read
        and deflated ahead by `threads` threads (default: one per CPU this process may use),
        so that one archive's deflate uses several cores; larger files, and files that cannot
        be read ahead, are left to write_file in their turn, as are stored files (reading
        ahead in threads made them slower, measured). Raises what write_file would for the
        first file that fails, once the files before it are written."""
        threads = threads or len(os.sched_getaffinity(0))
        if not compress or threads == 1:
            for name, path in files:
                self.write_file(name, path, compress=compress)
            return
        # Batches of 16 files, two a thread ahead: at most 32 deflated files of up to
        # FILE_PIECE bytes a thread are held while they wait for their turn.
        level, batch, files = self._level, 16, iter(files)

        def deflated(batch_files):
            # Read and deflated in C under one release of the GIL: threads scale with it.
            paths = [os.fsencode(path) for _, path in batch_files]
            return zip(batch_files, _zipwriter._deflate_files(paths, level))

        import concurrent.futures  # here: it took a third of the package's import time

        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            flight = collections.deque()
            try:
                while True:
                    while len(flight) < 2 * threads:
                        batch_files = list(itertools.islice(files, batch))
                        if not batch_files:
                            break
                        flight.append(pool.submit(deflated, batch_files))
                    if not flight:
                        break
                    for (name, path), ahead in flight.popleft().result():
                        if ahead is None:  # not read ahead: write_file says why, or streams it
                            self.write_file(name, path, compress=True)
                        else:
                            data, size, crc, mtime, mode = ahead
                            self.write_raw(name, data, size, crc, mtime=mtime, mode=mode)
            finally:
                for future in flight:
                    future.cancel()

    def open(self, name: Name, *, mtime: Time = None, mode: Optional[int] = None,
             compress: bool = True, zip64: bool = False, raw: bool = False) -> "EntryStream":
        """Begin a streamed entry and return its stream (see EntryStream).

        The header is written now; the data follows through the stream's write() (or
        write_raw() with raw=True: pieces compressed elsewhere, see write_raw) and its close()
        writes the CRC and sizes after it. zip64=True announces an entry that may pass 4 GiB,
        for streaming readers (bsdtar reading a pipe); leave it off for smaller ones.
        """
        self._begin(name, mtime=mtime, mode=mode, compress=compress, zip64=zip64, raw=raw)
        return EntryStream(self, name, raw)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return "<zipwriter.ZipWriter %s, %d bytes written>" % (state, self.written)


class EntryStream(io.RawIOBase):
    """The writable binary stream of a streamed entry, from ZipWriter.open().

    write(data) adds data (shutil.copyfileobj and io.TextIOWrapper work with it); for a raw
    entry write_raw(data, size, crc) adds a piece compressed elsewhere. close() ends the entry
    (the only commit): leaving its with block closes it, or, when the block ends by an
    exception, leaves the entry out of the archive, as does a stream dropped without close().
    The archive may go on after an entry left out; its central directory never lists it.
    """

    def __init__(self, writer: ZipWriter, name: Name, raw: bool) -> None:
        super().__init__()
        self._writer = writer
        self._raw = raw
        self.name = name

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:
        """Add data (any bytes-like object) to the entry; returns its length in bytes."""
        if self.closed:
            raise OrderError("write to an ended entry")
        return self._writer._data(data)

    def write_raw(self, data, size: int, crc: int) -> int:
        """Add a piece compressed elsewhere: raw deflate whose pieces end to end form one
        deflate stream (each but the last ending with a sync or full flush, the last with
        Z_FINISH), or stored data (size == len(data)). size and crc (CRC-32) are those of the
        piece's uncompressed data; the entry's CRC is combined from them."""
        if self.closed:
            raise OrderError("write to an ended entry")
        return self._writer._rawdata(data, size, crc)

    def close(self) -> None:
        """End the entry: finish its deflate stream and write its data descriptor. Raises
        OSError when that fails, and the entry is then left out of the archive."""
        if self.closed:
            return
        try:
            self._writer._end()
        finally:
            super().close()

    def abandon(self) -> None:
        """Leave the entry out of the archive (what was written of it stays in the output,
        unlisted) and close the stream."""
        if not self.closed:
            self._writer._abandon()
            super().close()

    def __exit__(self, exception_type, exception, traceback) -> None:
        if exception_type is None:
            self.close()
        else:
            self.abandon()

    def __del__(self) -> None:
        # Dropped without close(): for all the stream knows its data was cut short.
        try:
            self.abandon()
        except Exception:
            pass


class Plan(NamedTuple):
    """One entry of an archive whose length() is asked for, as it will be written.

    name, mtime: as the entry call will get them (mtime decides whether the extended
    timestamp fits; None: now). size: the data's size. compressed_size: a deflated entry's
    compressed size, known only for raw entries (None for stored entries: size). compress:
    deflated. streamed: written through open() rather than write(). zip64: open(zip64=True).
    """
    name: Name
    size: int
    mtime: Time = None
    compressed_size: Optional[int] = None
    compress: bool = False
    streamed: bool = False
    zip64: bool = False

    @classmethod
    def file(cls, name: Name, info: os.stat_result) -> "Plan":
        """The plan of write_file(name, path, compress=False) for the file whose os.stat() is
        `info`: whole up to FILE_PIECE bytes, streamed beyond (announced as ZIP64 from 4 GiB).
        """
        streamed = info.st_size > FILE_PIECE
        return cls(name, info.st_size, info.st_mtime, streamed=streamed,
                   zip64=streamed and info.st_size >= 0xFFFFFFFF)


def length(plans: Iterable[Plan], *, extended_time: bool = True, local_time: bool = True,
           ntfs_time: bool = False, comment: Union[str, bytes, None] = None,
           offset: int = 0) -> int:
    """The exact length in bytes of an archive of `plans`, written in that order and closed,
    by a ZipWriter with the same settings: local headers, data, data descriptors, the central
    directory and the end records, ZIP64 forms included, the comment too. With an offset,
    the ZIP64 forms are chosen as they will be, and the length is still the archive's own
    bytes, without those before it. The level plays no part: deflated entries are counted
    from their compressed size. Raises ValueError for a plan the writing calls would refuse,
    or a deflated plan without its compressed_size."""
    return _zipwriter.length(plans, timeflags=_timeflags(extended_time, local_time, ntfs_time),
                             comment=comment, offset=offset)


def iterate(fill: Callable[[ZipWriter], Optional[Iterable]], **settings) -> Iterator[bytes]:
    """Yield an archive's bytes as it is written: the body of a streaming web response.

    fill(archive) writes the entries into a ZipWriter without a destination. Written as a
    generator, it yields (any value) wherever the bytes so far should go out, after each
    piece of a large entry, say; what it wrote is yielded then, and the end records after
    it returns. A plain function writes everything first. If the consumer stops early (a
    client that went away: the server closes the generator), fill is closed at its yield,
    its open entry left out, and no central directory is written.

        def fill(archive):
            for path in paths:
                with open(path, "rb") as f, archive.open(path, compress=False) as entry:
                    while block := f.read(1 << 20):
                        entry.write(block)
                        yield

        return zipwriter.iterate(fill)          # a WSGI application's response body

    settings: those of ZipWriter (extended_time, local_time, ntfs_time, level, comment,
    offset).
    """
    writer = ZipWriter(None, **settings)
    steps = None
    try:
        steps = fill(writer)
        if steps is not None:
            for _ in steps:
                chunk = writer.take()
                if chunk:
                    yield chunk
        writer.close()
        chunk = writer.take()
        if chunk:
            yield chunk
    finally:
        if steps is not None and hasattr(steps, "close"):
            steps.close()
        writer.abort()

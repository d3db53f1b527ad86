"""Stream ZIP archives forward-only: to a file, a pipe, a socket, a callable or a generator.

zipwriter writes an archive front to back and never seeks or reads back, so the destination
may be anything that takes bytes: a file, a pipe, a socket, a web response. It is a thin layer
over the zipwriter C library, which deflates with zlib and writes without holding the GIL:
archives written in several threads use several cores.

    import zipwriter

    with open("event.zip", "wb") as f, zipwriter.ZipWriter(f) as zip:
        zip.write("notes.txt", b"M 4.2 ...", mtime=1700000000)     # deflated
        zip.write("trace.bin", samples, compress=False, mode=0o644)  # stored
        with zip.open("waveform.mseed") as entry:                    # streamed
            shutil.copyfileobj(source, entry)
    # leaving the with block writes the central directory; an exception leaves it out

Destinations (ZipWriter's first argument):
    a binary file object     its write() takes the bytes (a raw file may take part of them)
    an int                   a descriptor the library writes itself (blocking; not closed)
    a socket.socket          its descriptor, sent with MSG_NOSIGNAL: a peer that went away
                             raises BrokenPipeError (errno EPIPE), never SIGPIPE; a socket
                             with a timeout is written by sendall(), which keeps the timeout
    a callable               called with each piece as bytes; its result is ignored
    None (the default)       kept in memory until take(): see iterate() for web responses

Entries:
    write(name, data, ...)                 a whole entry: CRC and sizes in its header
    open(name, ...)                        a streamed entry: a writable binary stream whose
                                           close() ends it (CRC and sizes follow the data)
    write_raw(name, data, size, crc, ...)  data deflated (or stored) elsewhere, as it is
    open(name, raw=True) + write_raw(...)  the same in pieces

Every entry call takes mtime (seconds since 1970, as os.stat gives it; None: now), mode (a
Unix mode, st_mode or permission bits; None: none) and compress (deflate, or store). Names
are str (stored as UTF-8; surrogate escapes from os.fsdecode go back to their bytes) or bytes,
at most MAX_NAME bytes. Times go into the extended timestamp field (the exact second, which
unzip, bsdtar and 7-Zip restore in any time zone) and the DOS field in local time, as zip
writes them; ZipWriter(..., extended_time=False, local_time=False) writes the library's plain
records (a DOS time in UTC alone).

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
import io
import socket
from typing import Callable, Iterable, Iterator, NamedTuple, Optional, Union

from . import _zipwriter
from ._zipwriter import MAX_NAME, OrderError

__all__ = ["ZipWriter", "EntryStream", "Plan", "length", "iterate", "OrderError", "MAX_NAME"]

Name = Union[str, bytes]
Time = Union[int, float, None]


def _timeflags(extended_time: bool, local_time: bool) -> int:
    return ((_zipwriter.TIMES_EXTENDED if extended_time else 0)
            | (_zipwriter.TIMES_LOCAL if local_time else 0))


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
    write = getattr(destination, "write", None)
    if callable(write):
        return _zipwriter.OUTPUT_WRITEMETHOD, write, destination
    if callable(destination):
        return _zipwriter.OUTPUT_CALLABLE, destination, None
    raise TypeError("a destination must be a file, a descriptor, a socket or a callable, not "
                    + type(destination).__name__)


class ZipWriter(_zipwriter.Writer):
    """An archive being written to `destination` (see the module's help for the kinds).

    ZipWriter(destination=None, *, extended_time=True, local_time=True)

    A context manager: leaving the with block closes the writer (close() writes the central
    directory), or aborts it when the block ends by an exception (no central directory, so
    no reader takes the archive for complete). The destination is not closed.
    extended_time: add the extended timestamp field (0x5455, the exact second, for times
    from 1901 to 2038). local_time: the DOS time field in local time (TZ), as extractors
    read it; False writes it in UTC.
    """

    def __init__(self, destination=None, *, extended_time: bool = True,
                 local_time: bool = True) -> None:
        output, target, keepalive = _output(destination)
        super().__init__(output, target, keepalive,
                         timeflags=_timeflags(extended_time, local_time))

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


def length(plans: Iterable[Plan], *, extended_time: bool = True,
           local_time: bool = True) -> int:
    """The exact length in bytes of an archive of `plans`, written in that order and closed,
    by a ZipWriter with the same settings: local headers, data, data descriptors, the central
    directory and the end records, ZIP64 forms included. Raises ValueError for a plan the
    writing calls would refuse, or a deflated plan without its compressed_size."""
    return _zipwriter.length(plans, timeflags=_timeflags(extended_time, local_time))


def iterate(fill: Callable[[ZipWriter], Optional[Iterable]], *, extended_time: bool = True,
            local_time: bool = True) -> Iterator[bytes]:
    """Yield an archive's bytes as it is written: the body of a streaming web response.

    fill(zip) writes the entries into a ZipWriter without a destination. Written as a
    generator, it yields (any value) wherever the bytes so far should go out, after each
    piece of a large entry, say; what it wrote is yielded then, and the end records after
    it returns. A plain function writes everything first. If the consumer stops early (a
    client that went away: the server closes the generator), fill is closed at its yield,
    its open entry left out, and no central directory is written.

        def fill(zip):
            for path in paths:
                with open(path, "rb") as f, zip.open(path, compress=False) as entry:
                    while block := f.read(1 << 20):
                        entry.write(block)
                        yield

        return zipwriter.iterate(fill)          # a WSGI application's response body
    """
    zip = ZipWriter(None, extended_time=extended_time, local_time=local_time)
    steps = None
    try:
        steps = fill(zip)
        if steps is not None:
            for _ in steps:
                chunk = zip.take()
                if chunk:
                    yield chunk
        zip.close()
        chunk = zip.take()
        if chunk:
            yield chunk
    finally:
        if steps is not None and hasattr(steps, "close"):
            steps.close()
        zip.abort()

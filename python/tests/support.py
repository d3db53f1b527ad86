"""What the package's tests share: calls written both through Python and through the C
reference writer, and the ZIP readers that check the archives.

A case is a list of calls, tuples that both writers understand:
    ("whole", name, data, mtime, mode, compress)
    ("raw", name, data, size, crc, mtime, mode, compress)
    ("begin", name, mtime, mode, compress, zip64, raw)
    ("data", data)
    ("rawdata", data, size, crc)
    ("end",)
(mode 0: none). Both writers finish the archive after the last call.
"""
import os
import subprocess
import zipfile

import zipwriter

REFERENCE = os.environ.get("ZIPWRITER_REFERENCE", "")
SOURCE = os.environ.get("ZIPWRITER_SOURCE", "")
PRELOAD = None  # set by conftest.py


def python_environment():
    """The environment for a Python child process: the sanitizer runtimes it needs too."""
    environment = dict(os.environ)
    if PRELOAD:
        environment["LD_PRELOAD"] = PRELOAD
    return environment


def name_bytes(name):
    return name if isinstance(name, bytes) else name.encode("utf-8", "surrogateescape")


def write_calls(writer, calls):
    """Makes the calls on a ZipWriter (not closed here)."""
    for _ in calls_in_steps(writer, calls):
        pass


def calls_in_steps(writer, calls):
    """Makes the calls on a ZipWriter, yielding after each: a fill for zipwriter.iterate."""
    stream = None
    for call in calls:
        kind = call[0]
        if kind == "whole":
            _, name, data, mtime, mode, compress = call
            writer.write(name, data, mtime=mtime, mode=mode or None, compress=compress)
        elif kind == "raw":
            _, name, data, size, crc, mtime, mode, compress = call
            writer.write_raw(name, data, size, crc, mtime=mtime, mode=mode or None,
                             compress=compress)
        elif kind == "begin":
            _, name, mtime, mode, compress, zip64, raw = call
            stream = writer.open(name, mtime=mtime, mode=mode or None, compress=compress,
                                 zip64=zip64, raw=raw)
        elif kind == "data":
            stream.write(call[1])
        elif kind == "rawdata":
            stream.write_raw(call[1], call[2], call[3])
        elif kind == "end":
            stream.close()
            stream = None
        else:
            raise AssertionError("unknown call " + kind)
        yield


def reference_archive(calls, folder, extended_time=True, local_time=True, ntfs_time=False,
                      level=None, comment=None, offset=0):
    """The archive the C calls write for `calls`, through zipwriter_pyreference, with the
    settings a ZipWriter takes (and the compact entries and long names it always has)."""
    times = (1 if extended_time else 0) | (2 if local_time else 0) | (4 if ntfs_time else 0)
    lines = ["entries\t3", "times\t%d" % times]
    if level is not None:
        lines.append("level\t%d" % level)
    if comment is not None:
        lines.append("comment\t" + name_bytes(comment).hex())
    if offset:
        lines.append("offset\t%d" % offset)
    blobs = 0

    def blob(data):
        nonlocal blobs
        if not data:
            return "-"
        blobs += 1
        path = os.path.join(folder, "blob%d" % blobs)
        with open(path, "wb") as f:
            f.write(data)
        return path

    for call in calls:
        kind = call[0]
        if kind == "whole":
            _, name, data, mtime, mode, compress = call
            fields = [name_bytes(name).hex(), mtime, 8 if compress else 0, mode, blob(data)]
        elif kind == "raw":
            _, name, data, size, crc, mtime, mode, compress = call
            fields = [name_bytes(name).hex(), mtime, 8 if compress else 0, mode, blob(data),
                      size, crc]
        elif kind == "begin":
            _, name, mtime, mode, compress, zip64, raw = call
            flags = (2 if zip64 else 0) | (1 if raw else 0)
            fields = [name_bytes(name).hex(), mtime, 8 if compress else 0, flags, mode]
        elif kind == "data":
            fields = [blob(call[1])]
        elif kind == "rawdata":
            fields = [blob(call[1]), call[2], call[3]]
        else:
            fields = []
        lines.append("\t".join([kind] + [str(f) for f in fields]))
    lines.append("finish")
    script = os.path.join(folder, "script")
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    out = os.path.join(folder, "reference.zip")
    subprocess.run([REFERENCE, script, out], check=True)
    with open(out, "rb") as f:
        return f.read()


def python_archive(calls, **settings):
    """The archive the package writes for `calls`, kept in memory."""
    writer = zipwriter.ZipWriter(**settings)
    write_calls(writer, calls)
    writer.close()
    return writer.take()


def run(command, **options):
    """Runs a reader (in a UTF-8 locale, for UTF-8 names); fails the test with its output
    when it fails."""
    options.setdefault("env", dict(os.environ, LC_ALL="C.UTF-8"))
    result = subprocess.run(command, capture_output=True, **options)
    if result.returncode != 0:
        raise AssertionError("%s exited %d:\n%s%s" % (command, result.returncode,
                                                      result.stdout.decode(errors="replace"),
                                                      result.stderr.decode(errors="replace")))
    return result.stdout


def zipfile_contents(path):
    """{name: data} as Python's zipfile reads the archive, every CRC checked."""
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return {info.filename: z.read(info) for info in z.infolist()}


def extracted_contents(folder):
    """{relative path: data, or ("link", target), or "dir"} of an extracted tree."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            key = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[key] = "dir"
            else:
                with open(path, "rb") as f:
                    found[key] = f.read()
    return found

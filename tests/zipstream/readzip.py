#!/usr/bin/env python3
"""An archive as Python's zipfile reads it, for zipstream's process tests (smalltree.h), which
make their assertions on what this prints.

Usage: readzip.py COMMAND ARCHIVE [ARGUMENTS]
  test ARCHIVE              every entry's CRC checked (zipfile's testzip)
  extract ARCHIVE OUT       tested as above, then every entry extracted below OUT
  list ARCHIVE              a line per entry of the central directory, in its order, fields
                            apart by tabs: NAME METHOD FLAGS CRC COMPRESSED SIZE OFFSET (the
                            local header's); then "centraldirectory OFFSET". A name holding a
                            tab or a newline is refused.
  read ARCHIVE NAME [COUNT] the entry's bytes (its first COUNT) on standard output
  raw ARCHIVE NAME          the entry's data as the archive stores it, compressed or not
  count ARCHIVE             the number of entries, whatever their names

Status 1, with the reason on standard error, when the archive or an entry cannot be read.
"""
import shutil
import struct
import sys
import zipfile


def name_bytes(info):
    # zipfile decodes a name without the UTF-8 flag as code page 437: undo that.
    return info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def main():
    command, path, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    with zipfile.ZipFile(path) as z:
        if command in ("test", "extract"):
            bad = z.testzip()
            if bad is not None:
                sys.exit("readzip.py: %s: bad CRC in %s" % (path, bad))
            if command == "extract":
                z.extractall(rest[0])
        elif command == "list":
            out = sys.stdout.buffer
            for i in z.infolist():
                name = name_bytes(i)
                if b"\t" in name or b"\n" in name:
                    sys.exit("readzip.py: %r: a name that a listing cannot hold" % name)
                out.write(name + b"\t%d\t%d\t%d\t%d\t%d\t%d\n" % (
                    i.compress_type, i.flag_bits, i.CRC, i.compress_size, i.file_size,
                    i.header_offset))
            out.write(b"centraldirectory\t%d\n" % z.start_dir)
        elif command == "read":
            count = int(rest[1]) if len(rest) > 1 else -1
            with z.open(rest[0]) as entry:
                if count < 0:
                    shutil.copyfileobj(entry, sys.stdout.buffer)
                else:
                    sys.stdout.buffer.write(entry.read(count))
        elif command == "raw":
            i = z.getinfo(rest[0])
            with open(path, "rb") as f:
                f.seek(i.header_offset + 26)
                namelength, extralength = struct.unpack("<HH", f.read(4))
                f.seek(i.header_offset + 30 + namelength + extralength)
                sys.stdout.buffer.write(f.read(i.compress_size))
        elif command == "count":
            print(len(z.infolist()))
        else:
            sys.exit("readzip.py: unknown command " + command)


if __name__ == "__main__":
    main()

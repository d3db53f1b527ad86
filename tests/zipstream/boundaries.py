#!/usr/bin/env python3
"""Prints the boundaries of the records of a ZIP archive, each with the byte before it: local
headers, entry data, ends of data (where a streamed entry's data descriptor begins), each
central header, the end records and the last byte; with --every N, every Nth byte too.

Usage: boundaries.py ARCHIVE [--every N]
"""
import struct
import sys
import zipfile


def main():
    path = sys.argv[1]
    every = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--every" else 0
    data = open(path, "rb").read()
    archive = zipfile.ZipFile(path)
    points = set()
    for info in archive.infolist():
        header = info.header_offset
        namelength, extralength = struct.unpack("<HH", data[header + 26:header + 30])
        start = header + 30 + namelength + extralength
        points |= {header, start, start + info.compress_size}
    central = archive.start_dir
    while data[central:central + 4] == b"PK\x01\x02":
        points.add(central)
        namelength, extralength, commentlength = struct.unpack("<HHH", data[central + 28:central + 34])
        central += 46 + namelength + extralength + commentlength
    points |= {central, len(data) - 22, len(data) - 1}
    if every:
        points |= set(range(0, len(data), every))
    both = {q for p in points for q in (p - 1, p) if 0 <= q < len(data)}
    print(" ".join(str(p) for p in sorted(both)))


if __name__ == "__main__":
    main()

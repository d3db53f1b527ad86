"""Python's zipfile writing to an unseekable standard output: a peer for the comparison.
Usage: pyzip.py [-0] PATH..."""
import os
import sys
import zipfile

method = zipfile.ZIP_DEFLATED
paths = sys.argv[1:]
if paths and paths[0] == "-0":
    method = zipfile.ZIP_STORED
    paths = paths[1:]
with zipfile.ZipFile(sys.stdout.buffer, "w", compression=method) as z:
    for top in paths:
        if os.path.isdir(top):
            for root, dirs, files in os.walk(top):
                dirs.sort()
                for name in sorted(files):
                    z.write(os.path.join(root, name))
        else:
            z.write(top)

"""Writes an archive through the shared library from Python: ctypes, no extension module.

Usage: ctypes_writer.py LIBRARY OUTPUT TEXT
One whole deflated entry, whole.txt, and one streamed stored entry, streamed.txt, fed in two
pieces; both hold TEXT.
"""
import ctypes
import os
import sys

library, output, text = sys.argv[1], sys.argv[2], sys.argv[3].encode()
zs = ctypes.CDLL(library)
p, i64, i64p = ctypes.c_void_p, ctypes.c_int64, ctypes.POINTER(ctypes.c_int64)
zs.zs_init.argtypes, zs.zs_init.restype = [ctypes.c_int, p], p
zs.zs_writeentry.argtypes = [p, ctypes.c_char_p, i64, ctypes.c_char_p, i64, ctypes.c_int, i64p]
zs.zs_writeentry.restype = p
zs.zs_entrybegin.argtypes = [p, ctypes.c_char_p, i64, ctypes.c_int, i64p]
zs.zs_entrybegin.restype = p
zs.zs_entrydata.argtypes = [p, p, ctypes.c_char_p, i64, ctypes.c_int, i64p]
zs.zs_entrydata.restype = p
zs.zs_entryend.argtypes, zs.zs_entryend.restype = [p, p, i64p], p
zs.zs_finish.argtypes, zs.zs_finish.restype = [p, i64p], ctypes.c_int
zs.zs_free.argtypes, zs.zs_free.restype = [p], None

fd = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
zip = zs.zs_init(fd, None)
status = ctypes.c_int64()
ok = zip is not None
ok = ok and zs.zs_writeentry(zip, text, len(text), b"whole.txt", 1700000000, 8, status) is not None
entry = zs.zs_entrybegin(zip, b"streamed.txt", 1700000000, 0, status) if ok else None
half = len(text) // 2
ok = entry is not None
ok = ok and zs.zs_entrydata(zip, entry, text[:half], half, 0, status) is not None
ok = ok and zs.zs_entrydata(zip, entry, text[half:], len(text) - half, 1, status) is not None
ok = ok and zs.zs_entryend(zip, entry, status) is not None
ok = ok and zs.zs_finish(zip, status) == 0
zs.zs_free(zip)
os.close(fd)
sys.exit(0 if ok and status.value == 0 else 1)

#!/usr/bin/env python3
"""The Python package against Python's zipfile, side by side in one sitting: (a) the small
files of a tree and (b) one large file, each archived into a pipe, stored and deflated (both
at zlib's default level), wall time and peak resident size, the package also deflating in
threads for one archive (write_files); four archives in four threads against one; and the
per-call cost of the extension module against ctypes over the shared library.

Usage: python_zipwriter.py BUILD_DIR OUT_DIR [--files N] [--mib M] [--runs R]
                           [--shared LIBZIPWRITER_SO] [--smoke]
BUILD_DIR is a CMake build (its python/ holds the package, bench/zipwriter_corpus makes the
input); every Python program runs on ZIPWRITER_PYTHON (default /usr/bin/python3). Each row
is the fastest of R runs, the two tools taking turns.
"""
import argparse
import ctypes
import os
import subprocess
import sys
import threading
import time

PYTHON = os.environ.get("ZIPWRITER_PYTHON", "/usr/bin/python3")
PIECE = 1 << 20


TOOLS = {"zipfile": "zipfile", "zipwriter": "zipwriter, write_file",
         "zipwriter-files": "zipwriter, write_files (deflate in threads)"}


def walk(top):
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            yield os.path.join(root, name)


def child_zipfile(kind, store, path):
    import zipfile
    method = zipfile.ZIP_STORED if store else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(sys.stdout.buffer, "w", compression=method) as z:
        for file in (walk(path) if kind == "tree" else [path]):
            z.write(file)


def child_zipwriter(kind, store, path):
    import zipwriter
    with zipwriter.ZipWriter(1) as writer:  # standard output's descriptor
        for file in (walk(path) if kind == "tree" else [path]):
            writer.write_file(file, file, compress=not store)


def child_zipwriter_files(kind, store, path):
    """write_files: the files deflated ahead by one thread per CPU, written in order."""
    import zipwriter
    with zipwriter.ZipWriter(1) as writer:
        files = walk(path) if kind == "tree" else [path]
        writer.write_files(((file, file) for file in files), compress=not store)


def child_threads(count, path, mib):
    """`count` deflated archives of the file's first MIB, one thread each, each into a pipe
    drained by cat; prints the wall seconds."""
    import zipwriter
    with open(path, "rb") as f:
        data = f.read(mib << 20)
    pipes, drains = [], []
    for _ in range(count):
        reader, writer = os.pipe()
        drains.append(subprocess.Popen(["cat"], stdin=reader, stdout=subprocess.DEVNULL))
        os.close(reader)
        pipes.append(writer)

    def archive(fd):
        with zipwriter.ZipWriter(fd) as z, z.open("data.bin") as entry:
            view = memoryview(data)
            for start in range(0, len(data), PIECE):
                entry.write(view[start:start + PIECE])

    threads = [threading.Thread(target=archive, args=(fd,)) for fd in pipes]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - start
    for fd in pipes:
        os.close(fd)
    for drain in drains:
        drain.wait()
    print(seconds)


def child_binding(how, count, library):
    """`count` stored 100-byte entries to /dev/null through the extension or through ctypes
    calls of the shared library; prints microseconds per entry."""
    data, fd = b"x" * 100, os.open(os.devnull, os.O_WRONLY)
    names = ["d%03d/f%06d.dat" % (i // 1000, i) for i in range(count)]
    if how == "extension":
        import zipwriter
        writer = zipwriter.ZipWriter(fd)
        start = time.perf_counter()
        for name in names:
            writer.write(name, data, mtime=1700000000, compress=False)
        writer.close()
    else:
        zs = ctypes.CDLL(library, use_errno=True)
        p, i64, i64p = ctypes.c_void_p, ctypes.c_int64, ctypes.POINTER(ctypes.c_int64)
        zs.zs_init.argtypes, zs.zs_init.restype = [ctypes.c_int, p], p
        zs.zs_settimes.argtypes, zs.zs_settimes.restype = [p, ctypes.c_int], ctypes.c_int
        zs.zs_writeentry.argtypes = [p, ctypes.c_char_p, i64, ctypes.c_char_p, i64,
                                     ctypes.c_int, i64p]
        zs.zs_writeentry.restype = p
        zs.zs_finish.argtypes, zs.zs_finish.restype = [p, i64p], ctypes.c_int
        zs.zs_free.argtypes, zs.zs_free.restype = [p], None
        archive = zs.zs_init(fd, None)
        zs.zs_settimes(archive, 3)
        status = ctypes.c_int64()
        start = time.perf_counter()
        for name in names:
            # What a binding must do at least: encode the name, check the result.
            if zs.zs_writeentry(archive, data, len(data), name.encode(), 1700000000, 0,
                                ctypes.byref(status)) is None:
                raise OSError(ctypes.get_errno(), "zs_writeentry failed")
        zs.zs_finish(archive, ctypes.byref(status))
        zs.zs_free(archive)
    print((time.perf_counter() - start) / count * 1e6)


def measure(arguments, environment):
    """Wall seconds and peak resident KiB (GNU time's, which counts the child alone) of one
    child run, its output drained from a pipe."""
    start = time.perf_counter()
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M", PYTHON, __file__, "child",
                              *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=environment)
    total = 0
    while piece := child.stdout.read(PIECE):
        total += len(piece)
    stderr = child.stderr.read().decode()
    seconds = time.perf_counter() - start
    if child.wait() != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(arguments), stderr))
    return seconds, int(stderr.split()[-1]), total


def prepare(build, out, files, mib):
    corpus = os.path.join(out, "corpus-%d-%d" % (mib, files))
    if not os.path.isdir(corpus):
        per_kind = (mib + 4) // 5
        subprocess.run([os.path.join(build, "bench", "zipwriter_corpus"), corpus, str(per_kind),
                        str(files)], check=True)
        # One large file of the five kinds end to end, cut at MIB.
        with open(os.path.join(corpus, "large.dat"), "wb") as large:
            left = mib << 20
            for name in sorted(os.listdir(os.path.join(corpus, "large"))):
                with open(os.path.join(corpus, "large", name), "rb") as f:
                    while left > 0 and (piece := f.read(min(left, 64 << 20))):
                        large.write(piece)
                        left -= len(piece)
    return os.path.join(corpus, "small"), os.path.join(corpus, "large.dat")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("out")
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--shared", help="libzipwriter.so, for the ctypes comparison")
    parser.add_argument("--smoke", action="store_true", help="a tiny input, one run each")
    options = parser.parse_args()
    if options.smoke:
        options.files, options.mib, options.runs = 200, 4, 1
    os.makedirs(options.out, exist_ok=True)
    tree, large = prepare(options.build, options.out, options.files, options.mib)
    environment = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(options.build),
                                                           "python"))
    print("load average at the start: %.1f %.1f %.1f" % os.getloadavg())
    print("\n| input | method | tool | wall (s) | zipfile's time / this | peak RSS (MiB) "
          "| bytes |")
    print("|---|---|---|---|---|---|---|")
    for kind, path, label in (("tree", tree, "%d small files" % options.files),
                              ("file", large, "one %d MiB file" % options.mib)):
        for store in (True, False):
            # write_files reads ahead in threads for deflated files alone.
            tools = ["zipfile", "zipwriter"] + ([] if store or kind == "file"
                                                else ["zipwriter-files"])
            best = {}
            for _ in range(options.runs):
                for tool in tools:
                    seconds, rss, size = measure([tool, kind, "stored" if store else "deflated",
                                                  path], environment)
                    old = best.get(tool)
                    best[tool] = (min(seconds, old[0]) if old else seconds,
                                  max(rss, old[1]) if old else rss, size)
            for tool in tools:
                seconds, rss, size = best[tool]
                print("| %s | %s | %s | %.2f | %.2f | %.0f | %d |" % (
                    label, "stored" if store else "deflated", TOOLS[tool], seconds,
                    best["zipfile"][0] / seconds, rss / 1024, size))
    threads_mib = max(1, min(256, options.mib))
    one = four = None
    for _ in range(options.runs):
        for count in (1, 4):
            result = subprocess.run([PYTHON, __file__, "child", "threads", str(count), large,
                                     str(threads_mib)], env=environment, check=True,
                                    capture_output=True, text=True)
            seconds = float(result.stdout)
            if count == 1:
                one = seconds if one is None else min(one, seconds)
            else:
                four = seconds if four is None else min(four, seconds)
    print("\nThreads, deflated archives of %d MiB each into pipes: one in %.2f s, four in "
          "%.2f s: %.2fx one thread's throughput" % (threads_mib, one, four, 4 * one / four))
    if options.shared:
        rows = {}
        for _ in range(options.runs):
            for how in ("extension", "ctypes"):
                result = subprocess.run([PYTHON, __file__, "child", "binding", how,
                                         str(options.files), options.shared], env=environment,
                                        check=True, capture_output=True, text=True)
                rows[how] = min(rows.get(how, 1e9), float(result.stdout))
        print("\nPer entry, %d stored 100-byte entries to /dev/null: extension %.2f us, "
              "ctypes %.2f us (%.1fx)" % (options.files, rows["extension"], rows["ctypes"],
                                           rows["ctypes"] / rows["extension"]))
    print("load average at the end: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        what, rest = sys.argv[2], sys.argv[3:]
        if what == "threads":
            child_threads(int(rest[0]), rest[1], int(rest[2]))
        elif what == "binding":
            child_binding(rest[0], int(rest[1]), rest[2])
        else:
            {"zipfile": child_zipfile, "zipwriter": child_zipwriter,
             "zipwriter-files": child_zipwriter_files}[what](rest[0], rest[1] == "stored",
                                                              rest[2])
    else:
        main()

"""Archives in several threads: the same bytes as each written alone, through outputs that
need no GIL and through Python callables that take it back; the GIL is given up while the
library writes (another thread runs while one is blocked in write(2)); and a writer used by
two threads at once refuses the second call."""
import random
import subprocess
import sys
import threading

import pytest

import support
import zipwriter

MTIME = 1700000000
THREADS = 4


DATA = {}


def data_for(seed):
    """Text that deflate works on (words of a seeded vocabulary), and noise."""
    if seed not in DATA:
        rng = random.Random(seed)
        words = [rng.randbytes(rng.randint(1, 5)).hex().encode() for _ in range(500)]
        DATA[seed] = b" ".join(rng.choices(words, k=300000)), rng.randbytes(200000)
    return DATA[seed]


def write_archive(seed, destination):
    text, noise = data_for(seed)
    with zipwriter.ZipWriter(destination) as writer:
        writer.write("text.txt", text, mtime=MTIME)
        writer.write("noise.bin", noise, mtime=MTIME)
        with writer.open("streamed.txt", mtime=MTIME) as entry:
            for start in range(0, len(text), 100000):
                entry.write(text[start:start + 100000])
    return writer


@pytest.mark.parametrize("output", ["memory", "callable"])
def test_threads_write_the_same_bytes_as_alone(output):
    def archive(seed):
        if output == "memory":
            return write_archive(seed, None).take()
        pieces = []
        write_archive(seed, pieces.append)
        return b"".join(pieces)

    alone = [archive(seed) for seed in range(THREADS)]
    results = [None] * THREADS
    start = threading.Barrier(THREADS)

    def run(seed):
        start.wait()
        for _ in range(3):
            made = archive(seed)
            results[seed] = made if results[seed] in (None, made) else b"differs"

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == alone


# In a process of its own, with a time limit: with the GIL held through the blocked write,
# nothing else could run, not even a timer.
BLOCKED_WRITER = r"""
import os, select, threading, zipwriter
reader, writer_end = os.pipe()
blocked = zipwriter.ZipWriter(writer_end)
returned = []
def write_big():
    blocked.write("big.bin", bytes(4 << 20), compress=False)  # far more than the pipe holds
    returned.append(True)
thread = threading.Thread(target=write_big)
thread.start()
select.select([reader], [], [])   # its first bytes are in the pipe: it is inside the call
other = zipwriter.ZipWriter()     # meanwhile this thread writes and finishes an archive
other.write("other.txt", b"x" * 100000)
other.close()
try:
    blocked.write("second.txt", b"")
    print("second call not refused")
except RuntimeError as e:
    print("refused:", e)
print("other archive:", len(other.take()) > 0, "blocked call returned:", bool(returned))
drained = []
drain = threading.Thread(target=lambda: drained.extend(iter(lambda: os.read(reader, 1 << 20), b"")))
drain.start()
thread.join()
blocked.close()
os.close(writer_end)
drain.join()
print("blocked call returned:", bool(returned), sum(map(len, drained)) == blocked.written)
"""


def test_another_thread_runs_while_one_is_blocked_in_the_library():
    result = subprocess.run([sys.executable, "-c", BLOCKED_WRITER], capture_output=True,
                            timeout=60, env=support.python_environment())
    assert result.stderr == b""
    assert result.stdout.decode().splitlines() == [
        "refused: the ZipWriter is in a call already (another thread's, or its output's)",
        "other archive: True blocked call returned: False",
        "blocked call returned: True True"]

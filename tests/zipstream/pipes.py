#!/usr/bin/env python3
"""A command (zipstream and its arguments) run behind pipes of a given kind, for zipstream's
process tests (test_output.cpp). The exit status is the command's.

Usage:
  pipes.py grown stdout|fifo ARCHIVE COMMAND...
      The command writes into a pipe, its standard output or a FIFO "p" in the current
      folder given to it as "-o p"; what came through goes to ARCHIVE, and the pipe's size
      once the command is done (F_GETPIPE_SZ) is printed. The reader holds its end to ask
      afterwards; for the FIFO it holds a writing end too until the command is done, so that
      it does not meet the end of the data before the command opens it.
  pipes.py nonblocking out|in ARCHIVE INPUT COMMAND...
      The command's standard output (out) or standard input (in) is a pipe in non-blocking
      mode: what it writes there goes to ARCHIVE; the bytes of INPUT are written into it.
  pipes.py full ARCHIVE COMMAND...
      The command's standard output is a pipe in non-blocking mode that nobody reads until a
      thread of the command waits in poll(2) for room (its write met EAGAIN) or it has ended;
      then what comes through goes to ARCHIVE. (test_range.cpp)
"""
import fcntl
import os
import subprocess
import sys
import time

F_GETPIPE_SZ = 1032
POLL = 7  # poll(2) on x86-64


def drain(r, archive):
    """What comes through the reading end `r`, to its end, into the file `archive`."""
    with open(archive, "wb") as f:
        while True:
            b = os.read(r, 65536)
            if not b:
                break
            f.write(b)


def grown(how, archive, command):
    if how == "stdout":
        r, w = os.pipe()
        p = subprocess.Popen(command, stdout=w)
    else:
        os.mkfifo("p")
        r = os.open("p", os.O_RDONLY | os.O_NONBLOCK)
        w = os.open("p", os.O_WRONLY)
        fcntl.fcntl(r, fcntl.F_SETFL, 0)
        p = subprocess.Popen(command + ["-o", "p"])
        p.wait()
    os.close(w)
    drain(r, archive)
    status = p.wait()
    print(fcntl.fcntl(r, F_GETPIPE_SZ))
    return status


def nonblocking(side, archive, input, command):
    with open(input, "rb") as f:
        data = f.read()
    r, w = os.pipe()
    if side == "out":
        fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
        p = subprocess.Popen(command, stdout=w, stdin=subprocess.DEVNULL)
        os.close(w)
        drain(r, archive)
    else:
        fcntl.fcntl(r, fcntl.F_SETFL, os.O_NONBLOCK)
        with open(archive, "wb") as out:
            p = subprocess.Popen(command, stdin=r, stdout=out)
        os.close(r)
        os.write(w, data)
        os.close(w)
    return p.wait()


def polling(pid):
    """Whether a thread of `pid` is in the poll system call."""
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                if f.read().split(" ")[0] == str(POLL):
                    return True
    except OSError:
        pass
    return False


def full(archive, command):
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
    p = subprocess.Popen(command, stdout=w)
    os.close(w)
    # The fixed point; bounded by the command's own timeout.
    while p.poll() is None and not polling(p.pid):
        time.sleep(0.001)
    drain(r, archive)
    return p.wait()


def main():
    if sys.argv[1] == "full":
        return full(sys.argv[2], sys.argv[3:])
    if sys.argv[1] == "grown":
        return grown(sys.argv[2], sys.argv[3], sys.argv[4:])
    return nonblocking(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])


if __name__ == "__main__":
    sys.exit(main())

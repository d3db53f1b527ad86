#!/usr/bin/env python3
"""Runs a command whose standard output is a non-blocking pipe that nobody reads until the
command waits in poll(2) for room (its writes met EAGAIN) or has ended; then reads the pipe to
its end into OUT. Exits with the command's status.

Usage: slowreader.py OUT COMMAND [ARG...]
"""
import fcntl
import os
import subprocess
import sys
import time

POLL = 7  # poll(2) on x86-64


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


def main():
    out = sys.argv[1]
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
    p = subprocess.Popen(sys.argv[2:], stdout=w)
    os.close(w)
    # The fixed point: a thread of the command is in poll(2), or the command is done.
    # Bounded by the command's own timeout.
    while p.poll() is None and not polling(p.pid):
        time.sleep(0.001)
    with open(out, "wb") as f:
        while True:
            data = os.read(r, 65536)
            if not data:
                break
            f.write(data)
    sys.exit(p.wait())


if __name__ == "__main__":
    main()

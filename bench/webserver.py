"""lighttpd with the project's configuration, for the benchmarks that download through it:
the programs staged where the server's user can run them, the configuration's settings
changed as asked, a free port on loopback.

Started as root, lighttpd serves as www-data (lighttpd.conf), which may not enter the
checkout (a 0700 clone): everything it reads or runs lives in the caller's folder in the
system's temporary folder.
"""
import os
import pwd
import re
import shutil
import socket
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def stage(tmp, *programs):
    """Copies of `programs` in tmp/programs that the server's user can run (tests/stage.sh
    checks what each copy loads); their paths. Opens `tmp` to that user."""
    os.chmod(tmp, 0o755)
    where = os.path.join(tmp, "programs")
    os.makedirs(where, exist_ok=True)
    subprocess.run(["bash", os.path.join(ROOT, "tests", "stage.sh"), where] + list(programs),
                   check=True)
    return [os.path.join(where, os.path.basename(p)) for p in programs]


def start(tmp, name, zipstream, cgi, data, settings=None):
    """lighttpd serving tmp/NAME-doc (archive.cgi, a copy of `cgi`, and whatever the caller
    puts there) and the tree `data` through it, `settings` (key of setenv.add-environment ->
    value as written there) changed; its port, process, document root and log folder."""
    doc, log = os.path.join(tmp, name + "-doc"), os.path.join(tmp, name + "-log")
    for d in (doc, log):
        os.mkdir(d)
    if os.getuid() == 0:
        os.chown(log, pwd.getpwnam("www-data").pw_uid, -1)
    shutil.copy(cgi, os.path.join(doc, "archive.cgi"))
    with open(os.path.join(ROOT, "examples", "http", "lighttpd.conf")) as f:
        conf = f.read()
    for key, value in (settings or {}).items():
        conf, n = re.subn(r'(?m)^(\s*"%s"\s*=>\s*).*?(,?)$' % key,
                          lambda m: m.group(1) + value + m.group(2), conf)
        assert n == 1, key
    path = os.path.join(tmp, name + ".conf")
    with open(path, "w") as f:
        f.write(conf)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, ARCHIVE_PORT=str(port), ARCHIVE_DOCROOT=doc, ARCHIVE_LOGDIR=log,
               ZIPSTREAM=zipstream, DATA_ROOT=data)
    process = subprocess.Popen(["lighttpd", "-D", "-f", path], env=env)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    return port, process, doc, log

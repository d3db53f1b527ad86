"""The README's install, as a user runs it: a new virtual environment of this Python (pip and
setuptools, no wheel package), pip install --no-build-isolation of a copy of the source tree,
offline; the package then writes an archive in that environment and help() is its manual."""
import os
import shutil
import subprocess
import sys

import support

USE = r"""
import io, pydoc, zipfile, zipwriter
with zipwriter.ZipWriter() as z:
    z.write("a.txt", b"installed\n", mtime=1700000000)
with zipfile.ZipFile(io.BytesIO(z.take())) as archive:
    print(archive.read("a.txt").decode().strip(), zipwriter.__file__, zipwriter.LIBRARY_VERSION)
manual = pydoc.render_doc(zipwriter, renderer=pydoc.plaintext)
print(all(w in manual for w in ("class ZipWriter", "write(self, name, data, /, *, mtime=None",
                                "length(plans", "OrderError", "Destinations")))
"""


def test_pip_installs_the_package_into_a_new_virtual_environment(tmp_path):
    source = tmp_path / "source"
    skip = shutil.ignore_patterns("build", "*.so", "*.egg-info", "__pycache__")
    shutil.copytree(os.path.join(support.SOURCE, "python"), source / "python", ignore=skip)
    shutil.copytree(os.path.join(support.SOURCE, "zipwriter"), source / "zipwriter")
    copied = sorted(os.listdir(source / "python"))
    environment = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", str(environment)], check=True)
    python = str(environment / "bin" / "python")
    installed = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation",
                                "--no-index", "./python"], cwd=source, capture_output=True)
    assert installed.returncode == 0, installed.stdout.decode() + installed.stderr.decode()
    # Nothing was built inside the source tree: pip's copy and the wheel went elsewhere.
    assert sorted(os.listdir(source / "python")) == copied
    used = subprocess.run([python, "-c", USE], capture_output=True, cwd=tmp_path,
                          env=dict(os.environ, PYTHONPATH=""))
    assert used.stderr == b""
    lines = used.stdout.decode().splitlines()
    assert lines[0].startswith("installed " + str(environment))
    with open(os.path.join(support.SOURCE, "zipwriter", "zipwriter.h")) as header:
        assert '#define ZS_VERSION "%s"' % lines[0].split()[-1] in header.read()
    assert lines[1] == "True"

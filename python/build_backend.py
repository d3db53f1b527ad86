"""The package's build backend: setuptools compiles it (setup.py) and this packs the wheel.

pip install --no-build-isolation ./python builds with what the environment has. A virtual
environment made by `python3 -m venv` has setuptools but not the wheel package, which
setuptools needs to pack a wheel, and offline nothing can fetch it: so the wheel, a zip file
of the built package and its metadata (PEP 427), is packed here instead.
"""
import base64
import hashlib
import os
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

from setuptools import build_meta

here = os.path.dirname(os.path.abspath(__file__))
build_sdist = build_meta.build_sdist


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _setup(*arguments):
    subprocess.run([sys.executable, "setup.py", "--quiet", *arguments], cwd=here, check=True)


def _tag():
    """The wheel's tag: this interpreter's version, ABI and platform (cp311-cp311-linux_x86_64)."""
    version = "cp%d%d" % sys.version_info[:2]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (version, version, platform)


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory() as work:
        built = os.path.join(work, "lib")
        # Every file the build makes stays in the temporary folder, none in the source tree.
        _setup("egg_info", "--egg-base", work)
        _setup("build", "--build-base", os.path.join(work, "build"), "--build-lib", built)
        with open(os.path.join(work, "zipwriter.egg-info", "PKG-INFO"), "rb") as f:
            metadata = f.read()
        version = next(line.split(b":", 1)[1].strip().decode()
                       for line in metadata.splitlines() if line.startswith(b"Version:"))
        tag = _tag()
        name = "zipwriter-%s-%s.whl" % (version, tag)
        info = "zipwriter-%s.dist-info" % version
        wheel = ("Wheel-Version: 1.0\nGenerator: zipwriter build_backend\n"
                 "Root-Is-Purelib: false\nTag: %s\n" % tag).encode()
        records = []
        with zipfile.ZipFile(os.path.join(wheel_directory, name), "w",
                             zipfile.ZIP_DEFLATED) as out:
            for root, dirs, files in os.walk(built):
                dirs.sort()
                for file in sorted(files):
                    path = os.path.join(root, file)
                    inside = os.path.relpath(path, built).replace(os.sep, "/")
                    with open(path, "rb") as f:
                        data = f.read()
                    out.writestr(inside, data)
                    records.append(_record_line(inside, data))
            for inside, data in ((info + "/METADATA", metadata), (info + "/WHEEL", wheel)):
                out.writestr(inside, data)
                records.append(_record_line(inside, data))
            records.append(info + "/RECORD,,")
            out.writestr(info + "/RECORD", "\n".join(records) + "\n")
    return name

"""Builds the zipwriter package: the extension module _zipwriter, linked with a static copy
of the library compiled here from the tree's own sources (../zipwriter/*.cpp) and zlib.

    python3 -m pip install --no-build-isolation ./python     (see README.md)
"""
import glob
import os
import re

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = os.path.dirname(os.path.abspath(__file__))
library = os.path.join(os.path.dirname(here), "zipwriter")
if not os.path.isfile(os.path.join(library, "zipwriter.h")):
    raise SystemExit("zipwriter: the library's sources are not at " + os.path.abspath(library)
                     + " (build the package from the source tree: pip install ./python)")

with open(os.path.join(library, "zipwriter.h")) as header:
    version = re.search(r'^#define ZS_VERSION "([0-9.]+)"$', header.read(), re.M).group(1)

# Compiled as the library's CMake build compiles it: C++17, position-independent (build_clib
# uses the extension compiler's flags), 64-bit file offsets and times, every call hidden in the
# module that links it.
zipwriter_library = ("zipwriter", {
    # Absolute paths: with "../" the objects would be placed outside the build folder.
    "sources": sorted(glob.glob(os.path.join(library, "*.cpp"))),
    "include_dirs": [library],
    "macros": [("ZS_EXPORT", ""), ("_FILE_OFFSET_BITS", "64"), ("_TIME_BITS", "64")],
    "cflags": ["-std=c++17", "-fvisibility=hidden"],
})

module = Extension(
    "zipwriter._zipwriter",
    sources=sorted(os.path.relpath(path, here)
                   for path in glob.glob(os.path.join(here, "src", "*.c"))),
    include_dirs=[library],
    # The library before zlib, which it calls: a static library's calls are resolved from the
    # libraries after it.
    libraries=["zipwriter", "z"],
    extra_compile_args=["-fvisibility=hidden"],
    language="c++",
)



class build_ext_with_library(build_ext):
    """build_ext that builds the static library first, also alone (pip install -e runs
    build_ext --inplace without build_clib)."""

    def run(self):
        self.run_command("build_clib")
        super().run()


setup(version=version, packages=["zipwriter"], package_data={"zipwriter": ["py.typed", "*.pyi"]},
      include_package_data=False,
      libraries=[zipwriter_library], ext_modules=[module],
      cmdclass={"build_ext": build_ext_with_library})

#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds tiny C and C++ programs against it,
# through the CMake package, through pkg-config, and with zipwriter as a subdirectory.
# Usage: run.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
want="consumed through the installed package"

check() {  # check PROGRAM ENTRY: the program writes an archive whose ENTRY holds $want
  "$1" > "$work/out.zip" 2>/dev/null
  got=$(unzip -p "$work/out.zip" "$2")
  [ "$got" = "$want" ] || { echo "FAIL: $1 wrote '$got'"; exit 1; }
  echo "ok: $1"
}

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libzipwriter.a)")
for f in include/zipwriter.h include/zipwriter.hpp bin/zipstream bin/arrivalwindow bin/eventlines \
         bin/julianday share/man/man1/zipstream.1 share/man/man1/julianday.1 \
         share/man/man1/arrivalwindow.1 share/man/man1/eventlines.1 share/man/man3/zipwriter.3; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f not installed"; exit 1; }
done
if find "$prefix" -name internal.h -o -name format.h | grep -q .; then
  echo "FAIL: private headers installed"; exit 1
fi
# Every symbol the library defines bears its prefix: zs_ for the C calls and the internal
# routines, zs:: for the internal namespace.
bad=$(nm -g --defined-only -C "$libdir/libzipwriter.a" | awk 'NF >= 3 {$1=""; $2=""; print substr($0, 3)}' |
      grep -v -E '^(zs_|zs::)' || true)
[ -z "$bad" ] || { echo "FAIL: symbols without the zs_ prefix:"; echo "$bad"; exit 1; }
echo "ok: installed files and symbol prefixes"

# The man pages render without a warning.
for page in "$prefix"/share/man/man1/*.1 "$prefix"/share/man/man3/*.3; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: $page: $warnings"; exit 1; }
done
echo "ok: man pages render cleanly"

cmake -S "$here/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
check "$work/cmake/c_consumer" c.txt
check "$work/cmake/cxx_consumer" cxx.txt

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion zipwriter)" = "1.0.0" ]
cc -std=c99 -Wall -Werror "$here/consumer/main.c" $(pkg-config --cflags zipwriter) \
  $(pkg-config --libs --static zipwriter) -o "$work/c_pc"
c++ -std=c++17 -Wall -Werror "$here/consumer/main.cpp" $(pkg-config --cflags zipwriter) \
  $(pkg-config --libs --static zipwriter) -o "$work/cxx_pc"
check "$work/c_pc" c.txt
check "$work/cxx_pc" cxx.txt

cmake -S "$here/subproject" -B "$work/sub" -G Ninja -DZIPWRITER_SOURCE_DIR="$source" >/dev/null
cmake --build "$work/sub" >/dev/null
check "$work/sub/c_consumer" c.txt
echo "package: all checks passed"

#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds C and C++ programs and a plugin
# against it, through the CMake package (installed and from the build tree), through pkg-config
# and with zipwriter taken in by FetchContent; then builds the shared library alone, checks its
# names and exports, and has the same programs, pkg-config and a Python ctypes program use it;
# then installs a static and a shared build into one prefix back to back, in either order.
# Usage: run.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
want="consumed through the installed package"
fail() { echo "FAIL: $*"; exit 1; }
quiet() {  # quiet COMMAND...: runs it, showing its output only when it fails
  "$@" > "$work/log" 2>&1 || { cat "$work/log"; fail "$*"; }
}

check() {  # check ENTRY PROGRAM [ARG]: the program writes an archive whose ENTRY holds $want
  local entry=$1
  shift
  "$@" > "$work/out.zip" 2>/dev/null || fail "$* exited with status $?"
  got=$(unzip -p "$work/out.zip" "$entry")
  [ "$got" = "$want" ] || fail "$* wrote '$got'"
  echo "ok: $*"
}

# The calls zipwriter.h declares, from the preprocessed header (comments and macros gone).
calls=$(cc -E -P -I "$source/zipwriter" -x c "$source/zipwriter/zipwriter.h" |
        grep -o -E '\bzs_[a-z0-9_]+ *\(' | tr -d ' (' | sort -u)
[ -n "$calls" ] || fail "no calls found in zipwriter.h"
version=$(sed -n 's/^#define ZS_VERSION "\(.*\)"$/\1/p' "$source/zipwriter/zipwriter.h")
major=${version%%.*}

# consumers NAME CMAKE_ARGS...: the consumer project configured with CMAKE_ARGS; its C and C++
# programs write archives, and so does the plugin, loaded by a program that does not link the
# library, and which keeps the library's calls to itself.
consumers() {
  local dir=$work/consumer-$1
  shift
  quiet cmake -S "$here/consumer" -B "$dir" -G Ninja "$@"
  quiet cmake --build "$dir"
  check c.txt "$dir/c_consumer"
  check cxx.txt "$dir/cxx_consumer"
  check plugin.txt "$dir/plugin_loader" "$dir/libconsumer_plugin.so"
  exports=$(nm -D --defined-only "$dir/libconsumer_plugin.so" | awk '{print $3}' | grep '^zs_' || true)
  [ -z "$exports" ] || fail "the plugin exports the library's calls: $exports"
}

## The static library, installed.
static=$work/static
quiet cmake --install "$build" --prefix "$static"
libdir=$(dirname "$(find "$static" -name libzipwriter.a)")
for f in include/zipwriter.h include/zipwriter.hpp bin/zipstream bin/arrivalwindow bin/eventlines \
         bin/julianday share/man/man1/zipstream.1 share/man/man1/julianday.1 \
         share/man/man1/arrivalwindow.1 share/man/man1/eventlines.1 share/man/man3/zipwriter.3; do
  [ -e "$static/$f" ] || fail "$f not installed"
done
if find "$static" -name internal.h -o -name format.h -o -name 'libzipwriter.so*' | grep -q .; then
  fail "private headers or a shared library installed"
fi
# Every symbol the library defines bears its prefix: zs_ for the C calls and the internal
# routines, zs:: for the internal namespace.
bad=$(nm -g --defined-only -C "$libdir/libzipwriter.a" | awk 'NF >= 3 {$1=""; $2=""; print substr($0, 3)}' |
      grep -v -E '^(zs_|zs::)' || true)
[ -z "$bad" ] || fail "symbols without the zs_ prefix: $bad"
echo "ok: installed files and symbol prefixes"

# The man pages render without a warning, and each call has one: `man CALL` shows zipwriter(3),
# which names the call.
cd "$static/share/man"  # where the one-line pages' ".so man3/zipwriter.3" is resolved
for page in man1/*.1 man3/*.3; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
cd "$work"
for call in $calls; do
  MANPATH=$static/share/man LC_ALL=C.UTF-8 MANWIDTH=80 man --nh 3 "$call" 2>/dev/null |
    sed -n '/^NAME/,/^SYNOPSIS/p' | grep -q -w "$call" || fail "man $call shows no page naming it (list it in zipwriter.3's NAME section)"
done
echo "ok: man pages render cleanly, one per call"

consumers prefix -DCMAKE_PREFIX_PATH="$static"
consumers buildtree -Dzipwriter_DIR="$build"

# pkg-config: with only the static library installed, zlib comes with --libs, no --static needed.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion zipwriter)" = "$version" ] || fail "pkg-config version is not $version"
cc -std=c99 -Wall -Werror "$here/consumer/main.c" $(pkg-config --cflags --libs zipwriter) -o "$work/c_pc"
c++ -std=c++17 -Wall -Werror "$here/consumer/main.cpp" $(pkg-config --cflags zipwriter) \
  $(pkg-config --libs --static zipwriter) -o "$work/cxx_pc"
check c.txt "$work/c_pc"
check cxx.txt "$work/cxx_pc"

## FetchContent: a consumer installing its own export set, with a library linking zipwriter.
quiet cmake -S "$here/subproject" -B "$work/sub" -G Ninja -DZIPWRITER_SOURCE_DIR="$source"
quiet cmake --build "$work/sub"
check c.txt "$work/sub/c_consumer"
quiet cmake --install "$work/sub" --prefix "$work/subprefix"
for f in lib/libconsumer_archive.a lib/libzipwriter.a lib/cmake/zipwriter/zipwriterTargets-static.cmake; do
  [ -e "$work/subprefix/$f" ] || fail "FetchContent consumer: $f not installed"
done
check c.txt "$work/subprefix/bin/c_consumer"

## The shared library: the library alone, configured a second time, and a static build of the
## library alone configured right after it (within the same second, as a script would).
for kind in shared static; do
  quiet cmake -S "$source" -B "$work/$kind-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_SHARED_LIBS=$([ $kind = shared ] && echo ON || echo OFF) -DZIPWRITER_WERROR=ON \
    -DZIPWRITER_BUILD_TESTS=OFF -DZIPWRITER_BUILD_TOOLS=OFF -DZIPWRITER_BUILD_BENCH=OFF
done
for kind in shared static; do quiet cmake --build "$work/$kind-build" --target zipwriter; done
shared=$work/shared
quiet cmake --install "$work/shared-build" --prefix "$shared"
so=$(find "$shared" -name "libzipwriter.so.$version")
[ -n "$so" ] || fail "libzipwriter.so.$version not installed"
shlibdir=$(dirname "$so")
[ "$(readlink "$shlibdir/libzipwriter.so")" = "libzipwriter.so.$major" ] &&
  [ "$(readlink "$shlibdir/libzipwriter.so.$major")" = "libzipwriter.so.$version" ] ||
  fail "libzipwriter.so -> .so.$major -> .so.$version links wrong: $(ls -l "$shlibdir")"
[ ! -e "$shlibdir/libzipwriter.a" ] || fail "the shared build installed a static library"
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libzipwriter.so.$major" ] || fail "SONAME is '$soname'"
# Exactly the calls zipwriter.h declares are exported: none missing, nothing internal.
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | sort -u)
[ "$exported" = "$calls" ] || fail "exports differ from the declared calls (each needs ZS_EXPORT):
$(diff <(echo "$calls") <(echo "$exported"))"
echo "ok: $soname, file names, exports"

consumers shared -DCMAKE_PREFIX_PATH="$shared"
needs() {  # needs PROGRAM: the program runs on the shared library
  readelf -d "$1" | grep -q "(NEEDED).*\[libzipwriter.so.$major\]" || fail "$1 does not use $soname"
}
needs "$work/consumer-shared/c_consumer"
needs "$work/consumer-shared/libconsumer_plugin.so"

# pkg-config: zlib only with --static, since the shared library brings it along.
export PKG_CONFIG_PATH=$shlibdir/pkgconfig
lz='(^| )-lz( |$)'
pkg-config --libs zipwriter | grep -q -E -- "$lz" && fail "pkg-config --libs names zlib for the shared library"
pkg-config --libs --static zipwriter | grep -q -E -- "$lz" || fail "pkg-config --libs --static lacks zlib"
cc -std=c99 -Wall -Werror "$here/consumer/main.c" $(pkg-config --cflags --libs zipwriter) \
  -Wl,-rpath,"$shlibdir" -o "$work/c_pc_shared"
needs "$work/c_pc_shared"
check c.txt "$work/c_pc_shared"

# Python's ctypes loads it by its SONAME name; unzip and Python's zipfile read what it wrote.
python3 "$here/ctypes_writer.py" "$shlibdir/$soname" "$work/ctypes.zip" "$want" ||
  fail "the ctypes program failed"
for entry in whole.txt streamed.txt; do
  [ "$(unzip -p "$work/ctypes.zip" "$entry")" = "$want" ] || fail "ctypes: unzip reads $entry wrong"
done
python3 - "$work/ctypes.zip" "$want" <<'PY' || fail "ctypes: zipfile reads the archive wrong"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    assert [(i.filename, i.compress_type) for i in z.infolist()] == [("whole.txt", 8), ("streamed.txt", 0)]
    for i in z.infolist():
        assert z.read(i) == sys.argv[2].encode(), i.filename
PY
echo "ok: ctypes"

## Both kinds in one prefix, installed back to back with no pause, in either order: the package
## gives the shared library (the static one with ZIPWRITER_USE_STATIC_LIBS), pkg-config its form.
for order in "static shared" "shared static"; do
  both=$work/both-${order// /-}
  for kind in $order; do quiet cmake --install "$work/$kind-build" --prefix "$both"; done
  bothlib=$(dirname "$(find "$both" -name "libzipwriter.so.$version")")
  [ -e "$bothlib/libzipwriter.a" ] || fail "$order: no static library beside the shared one"
  name=both-${order// /-}
  consumers "$name" -DCMAKE_PREFIX_PATH="$both"
  needs "$work/consumer-$name/c_consumer"
  pc=$(PKG_CONFIG_PATH=$bothlib/pkgconfig pkg-config --libs zipwriter)
  echo "$pc" | grep -q -E -- "$lz" && fail "$order: pkg-config --libs names zlib beside the shared library"
  cc -std=c99 -Wall -Werror "$here/consumer/main.c" -I "$both/include" $pc \
    -Wl,-rpath,"$bothlib" -o "$work/c_pc_$name"
  needs "$work/c_pc_$name"
  check c.txt "$work/c_pc_$name"
done
# The static library on request, from the prefix that got it last.
consumers both-static "-DCMAKE_PREFIX_PATH=$work/both-shared-static" -DZIPWRITER_USE_STATIC_LIBS=ON
readelf -d "$work/consumer-both-static/c_consumer" | grep -q "(NEEDED).*libzipwriter" &&
  fail "ZIPWRITER_USE_STATIC_LIBS linked the shared library"
echo "ok: static and shared installed into one prefix, in either order"
echo "package: all checks passed"

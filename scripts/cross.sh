#!/usr/bin/env bash
# Builds the library, its example and its unit and fault tests for two emulated hosts, s390x
# (64-bit big-endian) and armhf (32-bit ARM), runs them under qemu-user, and compares the
# archives that each host writes with the ones the native build writes, byte for byte.
#
# Without multiarch: the target's zlib comes from Debian's zlib1g-dev package for that
# architecture, fetched with apt-get download through a package index of its own under
# build/ and unpacked with dpkg -x into build/sysroot-ARCH; GoogleTest is built there from
# /usr/src/googletest by the cross compiler. Everything is linked statically.
#
# The tests run are those of the emulated label, which tests/zipwriter/CMakeLists.txt gives
# where each test executable is declared (about 70 CPU-seconds under emulation for the
# modes, output, order, length and threads tests on both hosts); the real readers (interop)
# and the large label stay native. Within them, CROSS_EXCLUDE leaves out the tests that push
# hundreds of megabytes through zlib, which under emulation would cost minutes and show
# nothing the others miss.
#
# Usage: bash scripts/cross.sh [s390x|armhf]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CROSS_JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(s390x armhf)
for target in "${targets[@]}"; do
  case $target in
    s390x | armhf) ;;
    *) echo "usage: cross.sh [s390x|armhf]..." >&2; exit 2 ;;
  esac
done
bash scripts/deps.sh --cross

CROSS_EXCLUDE='LargestSizePassesTheSizeTest|MemoryDoesNotGrowWithEntry'

# The native archives to compare with.
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target samplearchives
native=build/cross-native-archives
rm -rf "$native"
build/release/tests/zipwriter/samplearchives "$native"

# A Debian version without its epoch and revision: 1:1.2.13.dfsg-1+deb12u1 is 1.2.13.dfsg.
upstream() { local v=${1#*:}; echo "${v%-*}"; }

# A package index for one foreign architecture, kept apart from the machine's own.
fetchzlib() {
  local arch=$1 sysroot=$2 apt=build/cross-apt-$1
  local -a opts=(-o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
                 -o "Dir::State::Lists=$PWD/$apt/lists" -o "Dir::Cache=$PWD/$apt/cache"
                 -o "Dir::State::status=$PWD/$apt/status" -o "APT::Sandbox::User=root")
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs"
  touch "$apt/status"
  apt-get -qq "${opts[@]}" update
  # Compressed bytes are compared across hosts, so the target gets the native zlib's version,
  # or failing that one of the same upstream release (Debian's revisions patch around it).
  local version theirs
  version=$(dpkg-query -W -f '${Version}' zlib1g-dev)
  rm -f "$apt"/debs/*.deb
  if ! (cd "$apt/debs" && apt-get -qq "${opts[@]}" download "zlib1g-dev:$arch=$version" 2>/dev/null); then
    theirs=$(apt-cache "${opts[@]}" show "zlib1g-dev:$arch" | sed -n 's/^Version: //p' | head -n 1)
    if [ "$(upstream "$theirs")" != "$(upstream "$version")" ]; then
      echo "cross.sh: zlib1g-dev for $arch is $theirs, the native one $version" >&2
      return 1
    fi
    echo "cross.sh: zlib1g-dev $version is not to be had for $arch; taking $theirs"
    (cd "$apt/debs" && apt-get -qq "${opts[@]}" download "zlib1g-dev:$arch=$theirs")
  fi
  local deb
  deb=$(ls "$apt"/debs/zlib1g-dev_*.deb)
  dpkg -x "$deb" "$sysroot"
}

buildgtest() {
  local target=$1 sysroot=$2 dir=build/cross-gtest-$1
  cmake -S /usr/src/googletest -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$target.cmake" \
    -DZIPWRITER_CROSS_SYSROOT="$sysroot" -DCMAKE_INSTALL_PREFIX="$sysroot/usr" \
    -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  cmake --install "$dir" >/dev/null
}

for target in "${targets[@]}"; do
  echo "== cross: $target under qemu-user =="
  sysroot=$PWD/build/sysroot-$target
  # The sysroot is made anew only when the native zlib changed or it is incomplete.
  stamp="zlib $(dpkg-query -W -f '${Version}' zlib1g-dev)"
  if [ "$(cat "$sysroot/stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$sysroot"
    mkdir -p "$sysroot"
    fetchzlib "$target" "$sysroot"
    buildgtest "$target" "$sysroot"
    echo "$stamp" >"$sysroot/stamp"
  fi
  cmake --preset "cross-$target" >/dev/null
  cmake --build --preset "cross-$target" -j "$jobs"
  ctest --preset "cross-$target" -j "$jobs" -E "$CROSS_EXCLUDE"
  qemu=$(case $target in armhf) echo qemu-arm ;; *) echo "qemu-$target" ;; esac)
  # The example stamps the current time, so it is checked by a reader, not compared.
  "$qemu" "build/cross-$target/examples/zipwriter_demo" >"build/cross-$target/demo.zip"
  unzip -tq "build/cross-$target/demo.zip"
  "$qemu" build/cross-$target/tests/zipwriter/samplearchives build/cross-$target/archives "$native"
done

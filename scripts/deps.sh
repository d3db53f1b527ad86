#!/usr/bin/env bash
# Installs what the build and the tests need beyond what a fresh machine ships.
# Idempotent: each package is installed only when its command or file is missing.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_cmd cmake       || need+=(cmake)
have_cmd ninja       || need+=(ninja-build)
have_cmd unzip       || need+=(unzip)
have_cmd zip         || need+=(zip)
have_cmd 7zz         || need+=(7zip)
have_cmd bsdtar      || need+=(libarchive-tools)
have_cmd ziptool     || need+=(ziptool)
have_cmd java        || need+=(default-jre-headless)
have_cmd clang       || need+=(clang)
have_cmd man         || need+=(man-db)
have_cmd pkg-config  || need+=(pkg-config)
have_cmd valgrind    || need+=(valgrind)
[ -x /usr/sbin/lighttpd ] || need+=(lighttpd)
have_cmd curl        || need+=(curl)
have_cmd wget        || need+=(wget)
have_cmd aria2c      || need+=(aria2)
have_cmd python3     || need+=(python3)
# The Python package is built for and tested on Debian's own Python (the first python3 on
# PATH may be another): its headers, pytest, and venv for the pip install test.
[ -x /usr/bin/python3 ] || need+=(python3)
/usr/bin/python3 -c 'import sysconfig, os, sys
sys.exit(not os.path.exists(sysconfig.get_paths()["include"] + "/Python.h"))' 2>/dev/null \
  || need+=(python3-dev)
/usr/bin/python3 -c 'import pytest' 2>/dev/null || need+=(python3-pytest)
/usr/bin/python3 -c 'import setuptools' 2>/dev/null || need+=(python3-setuptools)
/usr/bin/python3 -c 'import ensurepip' 2>/dev/null || need+=(python3-venv)
if [ "${1:-}" = "--bench" ]; then
  have_cmd hyperfine || need+=(hyperfine)
  [ -x /usr/bin/time ] || need+=(time)
  have_cmd gnuplot   || need+=(gnuplot-nox)
  have_cmd pigz      || need+=(pigz)
  [ -f /usr/include/archive.h ] || need+=(libarchive-dev)  # bench/entries.py's peer
fi
if [ "${1:-}" = "--cross" ]; then
  have_cmd s390x-linux-gnu-g++      || need+=(g++-s390x-linux-gnu)
  have_cmd arm-linux-gnueabihf-g++  || need+=(g++-arm-linux-gnueabihf)
  { have_cmd qemu-s390x && have_cmd qemu-arm; } || need+=(qemu-user)
  [ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
fi
[ -f /usr/include/zlib.h ]                      || need+=(zlib1g-dev)
[ -f /usr/include/gtest/gtest.h ]               || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ]       || need+=(libbenchmark-dev)
[ -d /usr/share/zoneinfo/America ]              || need+=(tzdata)
[ -f /usr/include/zip.h ]                       || need+=(libzip-dev)
[ -f /usr/include/libdeflate.h ]                || need+=(libdeflate-dev)
ls /usr/lib/llvm-14/lib/clang/14*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
  || need+=(libclang-rt-14-dev)

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: missing packages (${need[*]}); run as root or install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null

#!/bin/sh
# zipwriter.hpp compiled as C++14 fails with one error, the line that says it needs C++17;
# compiled as C++17 it compiles. Usage: cxxstandard.sh COMPILER INCLUDE_DIR
compile() {  # compile STANDARD: the header's compiler output; the status says whether it built
  printf '#include "zipwriter.hpp"\n' | "$1" -std="$3" -fsyntax-only -I "$2" -x c++ - 2>&1
}
if out=$(compile "$1" "$2" c++14); then
  echo "FAIL: zipwriter.hpp compiled as C++14"
  exit 1
fi
errors=$(printf '%s\n' "$out" | grep -c 'error:')
if [ "$errors" -ne 1 ] ||
   ! printf '%s\n' "$out" | grep -q 'zipwriter.hpp needs C++17 or later (-std=c++17)'; then
  printf 'FAIL: as C++14, not the one line naming C++17:\n%s\n' "$out"
  exit 1
fi
if ! out=$(compile "$1" "$2" c++17); then
  printf 'FAIL: zipwriter.hpp does not compile as C++17:\n%s\n' "$out"
  exit 1
fi
echo "ok: C++14 refused with the C++17 line, C++17 compiles"

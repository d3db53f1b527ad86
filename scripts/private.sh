#!/usr/bin/env bash
# The tests that run programs as another user, from a copy of this checkout in a folder of
# mode 0700, which no other user may enter (as a clone in root's home or in a mktemp -d folder):
# the http tests, whose lighttpd serves as www-data (or nobody), and the process tests over
# zipstream's fixture, one of which runs zipstream as a user of its own. Those tests must
# stage what the other user needs (tests/stage.sh), never reach into the build. The copy holds
# the tracked files and the new ones .gitignore lets through, as they stand; only the targets
# these tests need are built, with every core, and the copy is removed afterwards.
#
# Usage: bash scripts/private.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${TEST_JOBS:-$(nproc)}
private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
chmod 0700 "$private"
copy=$private/checkout
mkdir "$copy"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do
    if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi  # not the deleted ones
  done |
  tar --null --files-from=- -cf - | tar -xf - -C "$copy"
cd "$copy"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target zipstream archive_cgi zipstream_testhook \
  test_zipstream
ctest --preset release -j "$jobs" -L http
ctest --preset release -j "$jobs" -R '^ZipStream\.' -LE large

#!/usr/bin/env bash
# Copies programs and libraries into DIR for a test that runs them as another user (nobody,
# www-data). The build lies in the checkout, which such a user may not enter (a clone in a
# mktemp -d folder or in root's home is mode 0700); the test's own folder is open to others.
# Each copy must still start there: run as root, the script checks as nobody that the copy
# and every library the loader finds for it (ldd; none for a static program) can be read,
# and otherwise stops with one line that says what to change.
#
# Usage: bash tests/stage.sh DIR FILE...   (prints nothing; the copies are DIR/NAME, 0755)
set -euo pipefail
dir=$1
shift
for file in "$@"; do
  install -m 0755 "$file" "$dir/"
done
[ "$(id -u)" -eq 0 ] || exit 0  # only root runs programs as another user
asnobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
for file in "$@"; do
  copy=$dir/$(basename "$file")
  if ! asnobody test -r "$copy" -a -x "$copy"; then
    echo "stage.sh: other users cannot reach $copy: give $dir and the folders above it mode 0755" \
         "(TMPDIR, if it is set)" >&2
    exit 1
  fi
  # "name => /path (address)" and "/path (address)"; a static program lists none.
  libraries=$(ldd "$copy" 2>/dev/null || true)
  if grep -q 'not found' <<<"$libraries"; then
    echo "stage.sh: $copy: $(grep -m 1 'not found' <<<"$libraries" | tr -d '\t')" >&2
    exit 1
  fi
  for library in $(sed -n 's|.*[[:space:]]\(/[^ ]*\) (0x.*|\1|p' <<<"$libraries"); do
    if ! asnobody test -r "$library"; then
      echo "stage.sh: $copy loads $library, which other users cannot read: build with" \
           "static libraries (as the presets do) or put the checkout where they can" >&2
      exit 1
    fi
  done
done

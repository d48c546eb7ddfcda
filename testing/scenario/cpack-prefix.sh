#!/usr/bin/env bash
# A build configured for CMake's default prefix (/usr/local) must not become
# a Debian package: cpack stops with the reason and makes nothing.
#
#   cpack-prefix.sh SOURCE_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: cpack-prefix.sh SOURCE_DIR" >&2; exit 2; }
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$src" -B "$work/build" -G Ninja -DBUILD_TESTING=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
if (cd "$work/build" && cpack -G DEB) >"$work/cpack.log" 2>&1; then
  echo "FAIL: cpack made packages from a build configured for /usr/local" >&2
  cat "$work/cpack.log" >&2
  exit 1
fi
grep -q "Debian packages must install below /usr, but this build was configured for CMAKE_INSTALL_PREFIX=/usr/local" \
  <(tr '\n' ' ' <"$work/cpack.log" | tr -s ' ') ||
  { echo "FAIL: cpack failed without saying why:" >&2; cat "$work/cpack.log" >&2; exit 1; }
if [ -n "$(find "$work/build" -name '*.deb' -print -quit)" ]; then
  echo "FAIL: a package was left behind" >&2
  exit 1
fi
echo "cpack refused the /usr/local build: ok"

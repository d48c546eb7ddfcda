#!/usr/bin/env bash
# Builds the packages the whole-system tests install, once for all of them:
# ours as a distribution would (build-packages.sh) and the test-support
# packages standing in for the framework (make-support-packages.sh).
#
#   vrex-sandbox -- packages.sh SOURCE_DIR WORK_DIR
#
# Leaves WORK_DIR/packages/*.deb (ours) and WORK_DIR/support/*.deb.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: packages.sh SOURCE_DIR WORK_DIR" >&2; exit 2; }
here=$(dirname "$(readlink -f "$0")")
src=$(readlink -f "$1")
mkdir -p "$2"
work=$(readlink -f "$2")
rm -rf "$work/support"
bash "$here/build-packages.sh" "$src" "$work/build" "$work/packages"
bash "$here/make-support-packages.sh" "$src" "$work/build" "$work/support"

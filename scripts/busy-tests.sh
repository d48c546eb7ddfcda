#!/usr/bin/env bash
# Runs the release build's tests (all but those that need the sandbox, the
# packages or a booted system) several times while busy processes keep every
# processor loaded, and fails if any run fails: a test that only passes on an
# idle machine is caught here rather than on a shared CI host.
#
#   scripts/busy-tests.sh [RUNS] [ctest arguments...]
#
# RUNS defaults to 3; further arguments go to ctest (for example -R name).
# The release build must exist (cmake --preset release, then build).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
[ $# -gt 0 ] && shift
case "$runs" in '' | *[!0-9]*) echo "busy-tests.sh: RUNS must be a number, not '$runs'" >&2; exit 2 ;; esac
cpus=$(nproc)

load=()
tests=
stop_load() {
  local pid
  for pid in $tests "${load[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in $tests "${load[@]}"; do wait "$pid" 2>/dev/null || true; done
  load=() tests=
}
trap stop_load EXIT
trap 'exit 130' INT TERM

# One spinning shell per processor.
for _ in $(seq "$cpus"); do
  sh -c 'while :; do :; done' &
  load+=("$!")
done
echo "busy-tests: ${#load[@]} busy processes on $cpus processors, $runs runs"

failed=0
for run in $(seq "$runs"); do
  start=$(date +%s)
  # In the background, so that a signal to this script stops the load at once.
  ctest --preset release -LE "sandbox|scenario|systemd" -j "$cpus" --no-tests=error --output-on-failure "$@" &
  tests=$!
  if wait "$tests"; then
    result=passed
  else
    result=FAILED
    failed=$((failed + 1))
  fi
  tests=
  echo "busy-tests: run $run of $runs $result in $(($(date +%s) - start)) s"
done

stop_load
if [ "$failed" -ne 0 ]; then
  echo "busy-tests: $failed of $runs runs failed under load" >&2
  exit 1
fi
echo "busy-tests: all $runs runs passed under load"

#!/usr/bin/env bash
# Verifier benchmark: `vrex-log-converter --verify LOG --key KEY` against
# `sha256sum LOG` on a sealed JSON event log of about 1 GiB (made once by
# vrex-bench-sealgen, a seal every 1000 records). The two run in turn, RUNS
# times each (default 5) on a warm page cache; prints each median and the
# verifier's speed as a share of sha256sum's (goal >= 0.5).
#
#   bench/verify/run.sh BUILD_DIR [RUNS]      (a release build)
#
# The log stays in BUILD_DIR (or $VREX_BENCH_VERIFY_DATA), outside the
# source tree. --verify reads only the files it is given, so no sandbox.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
gen=$build/bench/verify/vrex-bench-sealgen
conv=$build/log-converter/vrex-log-converter
data=${VREX_BENCH_VERIFY_DATA:-$build/bench/verify/sealed-1G.log}
key=$data.key

[ -s "$data" ] && [ -s "$key" ] || "$gen" "$data" "$key" 1024 1000
size=$(stat -c %s "$data")
cat "$data" > /dev/null   # the same warm page cache for both

now() { date +%s.%N; }
# seconds one run of a command takes; its output kept for the check
timed() {
  local t0 t1
  t0=$(now); "$@" > "$build/bench/verify/out.txt"; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tv=() ts=()
for _ in $(seq "$runs"); do
  set +e
  t=$(timed "$conv" --verify "$data" --key "$key"); status=$?
  set -e
  if [ "$status" != 0 ]; then
    echo "verify FAILED with status $status:"; tail -n 3 "$build/bench/verify/out.txt"; exit 1
  fi
  tv+=("$t")
  summary=$(tail -n 1 "$build/bench/verify/out.txt")
  ts+=("$(timed sha256sum "$data")")
done
mv=$(echo "${tv[*]}" | median)
ms=$(echo "${ts[*]}" | median)
awk -v v="$mv" -v s="$ms" -v size="$size" -v runs="$runs" -v tv="${tv[*]}" -v ts="${ts[*]}" 'BEGIN {
  printf "input: %.0f MiB, %d runs each, in turn\n", size / 1048576, runs
  printf "vrex-log-converter --verify --key  median %7.3f s  %7.0f MiB/s   (%s)\n", v, size / 1048576 / v, tv
  printf "sha256sum                          median %7.3f s  %7.0f MiB/s   (%s)\n", s, size / 1048576 / s, ts
  printf "verify speed / sha256sum speed = %.2f (goal >= 0.5)\n", s / v
}'
echo "verifier: $summary"
rm -f "$build/bench/verify/out.txt"

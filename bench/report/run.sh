#!/usr/bin/env bash
# Report benchmark: `vrex-log-converter --report LOG --format json` against
# `grep -c permissive LOG` on a JSON event log of about 1 GiB (made once by
# vrex-bench-eventgen: 40 containers, PATHS distinct paths, default 300).
# The two run in turn, RUNS times each (default 3) on a warm page cache;
# prints each median and the report's time as a multiple of grep's
# (goal <= 2).
#
#   bench/report/run.sh BUILD_DIR [RUNS] [PATHS]      (a release build)
#
# The log stays in BUILD_DIR (or $VREX_BENCH_REPORT_DATA), outside the
# source tree. --report reads only the files it is given, so no sandbox.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS] [PATHS]}" && pwd)
runs=${2:-3}
paths=${3:-300}
gen=$build/bench/report/vrex-bench-eventgen
conv=$build/log-converter/vrex-log-converter
data=${VREX_BENCH_REPORT_DATA:-$build/bench/report/events-1G-$paths.log}

[ -s "$data" ] || "$gen" "$data" 1024 "$paths"
size=$(stat -c %s "$data")
cat "$data" > /dev/null   # the same warm page cache for both

now() { date +%s.%N; }
timed() {
  local t0 t1
  t0=$(now); "$@" > "$build/bench/report/out.txt"; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tr_=() tg=()
for _ in $(seq "$runs"); do
  tr_+=("$(timed "$conv" --report "$data" --format json)")
  grep -q '"containers":\[{' "$build/bench/report/out.txt" || { echo "report FAILED"; exit 1; }
  tg+=("$(timed grep -c permissive "$data")")
done
mr=$(echo "${tr_[*]}" | median)
mg=$(echo "${tg[*]}" | median)
awk -v r="$mr" -v g="$mg" -v size="$size" -v runs="$runs" -v tr="${tr_[*]}" -v tg="${tg[*]}" 'BEGIN {
  printf "input: %.0f MiB, %d runs each, in turn\n", size / 1048576, runs
  printf "vrex-log-converter --report  median %7.3f s  %7.0f MiB/s   (%s)\n", r, size / 1048576 / r, tr
  printf "grep -c permissive           median %7.3f s  %7.0f MiB/s   (%s)\n", g, size / 1048576 / g, tg
  printf "report time / grep time = %.2f (goal <= 2)\n", r / g
}'
rm -f "$build/bench/report/out.txt"

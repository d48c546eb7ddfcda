#!/usr/bin/env bash
# Report benchmark: `vrex-log-converter --report LOG --format json` against
# `grep -c permissive LOG` on a JSON event log of about 1 GiB (made once by
# vrex-bench-eventgen: 40 containers, PATHS distinct paths, default 300).
# The two run in turn, RUNS times each (default 3) on a warm page cache;
# prints each median and the report's time as a multiple of grep's
# (goal <= 2).
#
# Then the event logs the converter writes from the realistic audit mix
# (vrex-bench-mixgen, 2 million lines, seed 1), in the line format and in
# JSON: `vrex-log-converter --report LOG` with one thread and with two,
# and `grep -c permissive LOG`, whole processes run in turn for 5 rounds
# (who goes first turns each round); prints each median and the report's
# time as a multiple of grep's, also as the median of the rounds' own ratios.
#
# Then a fleet's files, made from the JSON event log of the mix (see
# fleetFiles below): `vrex-log-converter --report FILES --threads 1`
# against `grep -c permissive FILES`, in turn for the rounds.
#
#   bench/report/run.sh BUILD_DIR [RUNS] [PATHS]      (a release build)
#
#   VREX_BENCH_ROUNDS              rounds on the mix's logs and the fleet (default 5)
#   VREX_BENCH_REPORT_MIX_ONLY=1   the mix's logs (and the fleet) only
#   VREX_BENCH_REPORT_FLEET_ONLY=1 the fleet's files only
#
# The logs stay in BUILD_DIR (or $VREX_BENCH_REPORT_DATA and
# $VREX_BENCH_MIX_DATA), outside the source tree. --report reads only the
# files it is given, so no sandbox; the conversion of the mix writes the
# converter's diagnostic log under /var/log, so it runs in the test sandbox.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS] [PATHS]}" && pwd)
runs=${2:-3}
paths=${3:-300}
gen=$build/bench/report/vrex-bench-eventgen
conv=$build/log-converter/vrex-log-converter
data=${VREX_BENCH_REPORT_DATA:-$build/bench/report/events-1G-$paths.log}
src=$(cd "$(dirname "$0")/../.." && pwd)
mixgen=$build/bench/converter/vrex-bench-mixgen
mix=${VREX_BENCH_MIX_DATA:-$build/bench/converter/mix-2000000-1.log}
rounds=${VREX_BENCH_ROUNDS:-5}

now() { date +%s.%N; }
timed() {
  local t0 t1
  t0=$(now); "$@" > "$build/bench/report/out.txt"; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The 1 GiB JSON event log, RUNS times each in turn.
oneGiB() {
  [ -s "$data" ] || "$gen" "$data" 1024 "$paths"
  size=$(stat -c %s "$data")
  cat "$data" > /dev/null   # the same warm page cache for both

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
}

# One event log of the mix: the report with one and two threads and grep,
# in turn for $rounds rounds.
mixCase() {
  local name=$1 log=$2 t1=() t2=() tg=() r1=() r2=() contenders=(one two grep) r i k a b g
  local size; size=$(stat -c %s "$log")
  cat "$log" > /dev/null
  for r in $(seq "$rounds"); do
    for i in 0 1 2; do
      k=${contenders[$(((r + i) % 3))]}
      case $k in
        one) a=$(timed "$conv" --report "$log" --threads 1) ;;
        two) b=$(timed "$conv" --report "$log" --threads 2) ;;
        grep) g=$(timed grep -c permissive "$log") ;;
      esac
      if [ "$k" != grep ] && ! grep -q '^container ' "$build/bench/report/out.txt"; then
        echo "report FAILED on $log"
        exit 1
      fi
    done
    t1+=("$a") t2+=("$b") tg+=("$g")
    r1+=("$(awk -v a="$a" -v g="$g" 'BEGIN { printf "%.4f", a / g }')")
    r2+=("$(awk -v b="$b" -v g="$g" 'BEGIN { printf "%.4f", b / g }')")
  done
  awk -v name="$name" -v size="$size" -v lines="$(wc -l < "$log")" -v rounds="$rounds" \
      -v a="$(echo "${t1[*]}" | median)" -v b="$(echo "${t2[*]}" | median)" -v g="$(echo "${tg[*]}" | median)" \
      -v ra="$(echo "${r1[*]}" | median)" -v rb="$(echo "${r2[*]}" | median)" \
      -v all1="${t1[*]}" -v all2="${t2[*]}" -v allg="${tg[*]}" 'BEGIN {
    printf "== report on the event log of the realistic mix, %s: %d lines, %.1f MiB; medians of %d rounds, the three in turn\n", name, lines, size / 1048576, rounds
    printf "vrex-log-converter --report --threads 1  median %7.3f s  %7.0f MiB/s   (%s)\n", a, size / 1048576 / a, all1
    printf "vrex-log-converter --report --threads 2  median %7.3f s  %7.0f MiB/s   (%s)\n", b, size / 1048576 / b, all2
    printf "grep -c permissive                       median %7.3f s  %7.0f MiB/s   (%s)\n", g, size / 1048576 / g, allg
    printf "report time / grep time = %.2f with one thread (rounds: %.2f), %.2f with two (rounds: %.2f) (goal <= 2)\n", a / g, ra, b / g, rb
  }'
}

# The mix's event logs, made once beside the mix.
mixLogs() {
  [ -s "$mix" ] || "$mixgen" "$mix" 2000000 --seed 1
  local base; base=$(basename "$mix" .log)
  local line=$build/bench/report/events-of-$base.log json=$build/bench/report/events-of-$base.json
  if [ ! -s "$line" ] || [ ! -s "$json" ]; then
    rm -f "$line" "$json"
    # The converter's own diagnostics (the mix holds records it refuses)
    # go to a file; its summary is shown.
    "$src/testing/sandbox/vrex-sandbox" -- sh -c 'TZ=UTC "$1" --convert "$2" --output "$3" 2> "$5" &&
      TZ=UTC "$1" --convert "$2" --output "$4" --format json 2>> "$5"' sh "$conv" "$mix" "$line" "$json" "$line.convert"
    tail -n 1 "$line.convert"
  fi
  [ "${1:-}" = make ] && return
  mixCase "line format" "$line"
  mixCase "JSON" "$json"
}

# A fleet's files as a collector keeps them, made from the realistic mix's
# JSON event log: its records dealt to 6 hosts in runs of 50,000 lines,
# each host's records renumbered in its own stream, a seal record after
# every 1000 events (its MAC is no real one: the report checks none) and
# every 5000th event delivered twice, as a shipper may. The report with
# one thread against grep on the same bytes, in turn for $rounds rounds;
# each host's events are checked counted once.
fleetFiles() {
  local json=$1 h i=0
  fleet=()
  for h in alpha bravo charlie delta echo foxtrot; do
    local f=$build/bench/report/fleet-of-mix-$h.log
    [ -s "$f" ] || awk -v host="$h" -v me="$i" -v stream="$(printf '%s' "$h" | md5sum | cut -c1-32)" '
      int((NR - 1) / 50000) % 6 != me || !/^\{"record":"event"/ { next }
      {
        sub(/"seq":[0-9]+,"stream":"[0-9a-f]+"/, "\"seq\":" ++seq ",\"stream\":\"" stream "\"")
        sub(/"host":"[^"]*"/, "\"host\":\"" host "\"")
        print; ++events
        if (events % 5000 == 0) print
        if (events % 1000 == 0)
          printf "{\"record\":\"seal\",\"seq\":%d,\"stream\":\"%s\",\"epoch\":%d,\"records\":1000,\"mac\":\"%064d\"}\n", ++seq, stream, events / 1000, 0
      }' "$json" > "$f"
    fleet+=("$f")
    i=$((i + 1))
  done
}

fleetCase() {
  local h tr=() tg=() ra=() a g r fleet
  mixLogs make
  fleetFiles "$build/bench/report/events-of-$(basename "$mix" .log).json"
  local size; size=$(cat "${fleet[@]}" | wc -c)
  cat "${fleet[@]}" > /dev/null
  for r in $(seq "$rounds"); do
    if [ $((r % 2)) = 1 ]; then
      a=$(timed "$conv" --report "${fleet[@]}" --threads 1)
      g=$(timed grep -c permissive "${fleet[@]}")
    else
      g=$(timed grep -c permissive "${fleet[@]}")
      a=$(timed "$conv" --report "${fleet[@]}" --threads 1)
    fi
    tr+=("$a") tg+=("$g")
    ra+=("$(awk -v a="$a" -v g="$g" 'BEGIN { printf "%.4f", a / g }')")
  done
  # Each host's events counted once: the distinct event lines of its file.
  "$conv" --report "${fleet[@]}" --threads 1 --format json > "$build/bench/report/out.txt"
  for f in "${fleet[@]}"; do
    local host distinct counted
    host=$(basename "$f" .log | sed 's/^fleet-of-mix-//')
    distinct=$(grep '^{"record":"event"' "$f" | sort -u | wc -l)
    counted=$(jq --arg h "$host" '.hosts[] | select(.host == $h) | .event_records' "$build/bench/report/out.txt")
    [ "$distinct" = "$counted" ] || { echo "report FAILED on the fleet: $host has $distinct events, counted $counted"; exit 1; }
  done
  awk -v size="$size" -v rounds="$rounds" -v a="$(echo "${tr[*]}" | median)" -v g="$(echo "${tg[*]}" | median)" \
      -v ra="$(echo "${ra[*]}" | median)" -v all1="${tr[*]}" -v allg="${tg[*]}" -v lines="$(cat "${fleet[@]}" | wc -l)" \
      -v twice="$(jq '.report.arrived_twice' "$build/bench/report/out.txt")" 'BEGIN {
    printf "== report on a fleet made from the realistic mix: 6 hosts, sealed JSON, %d lines, %.0f MiB, %d records arrived twice; medians of %d rounds, in turn\n", lines, size / 1048576, twice, rounds
    printf "vrex-log-converter --report --threads 1  median %7.3f s  %7.0f MiB/s   (%s)\n", a, size / 1048576 / a, all1
    printf "grep -c permissive                       median %7.3f s  %7.0f MiB/s   (%s)\n", g, size / 1048576 / g, allg
    printf "report time / grep time = %.2f (rounds: %.2f) (goal <= 2)\n", a / g, ra
  }'
}

if [ "${VREX_BENCH_REPORT_FLEET_ONLY:-0}" = 1 ]; then
  fleetCase
  rm -f "$build/bench/report/out.txt"
  exit 0
fi
if [ "${VREX_BENCH_REPORT_MIX_ONLY:-0}" != 1 ]; then
  oneGiB
  echo
fi
mixLogs
echo
fleetCase
rm -f "$build/bench/report/out.txt"

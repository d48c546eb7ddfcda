#!/usr/bin/env bash
# Converter benchmark, on two generated audit logs of 4 million lines each
# (the attack mix, and a busy host's mix with every form of container record):
# the batch conversion in the line format on two threads and on one, the
# JSON format (two threads), `grep -F -c container_id=` and the awk reference
# conversion (no de-duplication). Prints lines per second and the ratios for
# each.
#
# Then the realistic mix of vrex-bench-mixgen (2 million lines by default:
# half host records, container records of every kind and form with hostile
# names, storms of repeats, 36 containers): the line format on two threads
# and on one, the JSON format (two threads) and grep, whole processes run in
# turn for 5 rounds (who goes first turns each round); prints each median,
# the converter's speed on two and on one thread as a multiple of grep's and
# the JSON format's time as a multiple of the line format's, each also as the
# median of the rounds' own ratios. The awk reference reads
# fields inside quoted values, so it is not run on that mix.
#
#   bench/converter/run.sh BUILD_DIR      (a release build with VREX_BENCH=ON)
#
#   VREX_BENCH_MIX_LINES, VREX_BENCH_MIX_SEED   the mix's size and seed
#   VREX_BENCH_ROUNDS                           rounds on the mix (default 5)
#   VREX_BENCH_MIX_ONLY=1                       the mix only
#
# The converter writes its diagnostic log under /var/log, so the run happens
# inside the test sandbox. The generated logs stay in BUILD_DIR (or
# $VREX_BENCH_DATA, $VREX_BENCH_HOST_DATA and $VREX_BENCH_MIX_DATA), outside
# the source tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
if [ "${VREX_SANDBOX:-}" != 1 ]; then
  exec "$src/testing/sandbox/vrex-sandbox" -- "$here/run.sh" "$build"
fi

gen=$build/bench/converter/vrex-bench-auditgen
mixgen=$build/bench/converter/vrex-bench-mixgen
conv=$build/log-converter/vrex-log-converter
out=$build/bench/converter/events.out

now() { date +%s.%N; }
# best of N runs of a command, in seconds
best() {
  local n=$1; shift
  local bestT=
  for _ in $(seq "$n"); do
    rm -f "$out"
    local t0 t1
    # Not /dev/null: grep stops at the first match when its output goes nowhere.
    t0=$(now); "$@" > "$out.stdout" 2>&1; t1=$(now)
    local t; t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    if [ -z "$bestT" ] || awk -v a="$t" -v b="$bestT" 'BEGIN { exit !(a < b) }'; then bestT=$t; fi
  done
  echo "$bestT"
}
convert() { TZ=UTC "$conv" --convert "$data" --output "$out" --threads 2; }
convert1() { TZ=UTC "$conv" --convert "$data" --output "$out" --threads 1; }
convertJson() { TZ=UTC "$conv" --convert "$data" --output "$out" --format json --threads 2; }
grepc() { LC_ALL=C grep -F -c container_id= "$data"; }
awkc() { TZ=UTC LC_ALL=C gawk -f "$here/convert.awk" "$data" > "$out"; }

# One input: its name, its file, the generator's extra argument.
run() {
  echo "== $1 (load average $(cut -d ' ' -f 1-3 /proc/loadavg))"
  data=$2
  [ -s "$data" ] || "$gen" "$data" 4000000 ${3:+"$3"}
  lines=$(wc -l < "$data")
  cat "$data" > /dev/null   # the same warm page cache for every contender
  tConv=$(best 3 convert)
  tOne=$(best 3 convert1)
  tJson=$(best 3 convertJson)
  events=$(TZ=UTC "$conv" --convert "$data" --output - 2>&1 >/dev/null | tail -n 1)
  tGrep=$(best 3 grepc)
  tAwk=$(best 1 awkc)
  awkLines=$(wc -l < "$out")

  awk -v n="$lines" -v c="$tConv" -v o="$tOne" -v j="$tJson" -v g="$tGrep" -v a="$tAwk" -v size="$(stat -c %s "$data")" 'BEGIN {
    printf "input: %d lines, %.0f MiB\n", n, size / 1048576
    printf "%-34s %8.3f s %12.0f lines/s\n", "vrex-log-converter --convert", c, n / c
    printf "%-34s %8.3f s %12.0f lines/s\n", "vrex-log-converter --threads 1", o, n / o
    printf "%-34s %8.3f s %12.0f lines/s\n", "vrex-log-converter --format json", j, n / j
    printf "%-34s %8.3f s %12.0f lines/s\n", "LC_ALL=C grep -F -c container_id=", g, n / g
    printf "%-34s %8.3f s %12.0f lines/s\n", "gawk reference conversion", a, n / a
    printf "conversion / awk  = %.2fx (goal >= 2)\n", a / c
    printf "conversion / grep = %.2fx two threads, %.2fx one (goal >= 1.0)\n", g / c, g / o
    printf "json / line       = %.2fx (goal <= 1.2)\n", j / c
  }'
  echo "converter summary: ${events#vrex-log-converter: }"
  echo "awk reference wrote $awkLines lines (no de-duplication)"
  # Both must agree on which lines are events: written plus dropped repeats.
  kept=$(echo "$events" | awk -F'[:,] *' '{ for (i = 1; i <= NF; i++) { if ($i ~ /events written/) w = $i + 0; if ($i ~ /duplicates/) d = $i + 0 } } END { print w + d }')
  if [ "$kept" = "$awkLines" ]; then
    echo "check: converter events + duplicates = $kept = awk lines"
  else
    echo "check FAILED: converter events + duplicates = $kept, awk lines = $awkLines"
    return 1
  fi
}

# Whole-process wall time of a command, in seconds.
wall() {
  local t0 t1
  rm -f "$out"
  t0=$(now); "$@" > "$out.stdout" 2>&1; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The realistic mix: the line format, JSON and grep in turn.
runMix() {
  echo "== $1 (load average $(cut -d ' ' -f 1-3 /proc/loadavg))"
  data=$2
  local lines=${VREX_BENCH_MIX_LINES:-2000000} seed=${VREX_BENCH_MIX_SEED:-1} rounds=${VREX_BENCH_ROUNDS:-5}
  [ -s "$data" ] || "$mixgen" "$data" "$lines" --seed "$seed"
  lines=$(wc -l < "$data")
  cat "$data" > /dev/null   # the same warm page cache for every contender
  local contenders=(convert convert1 convertJson grepc) tc=() to=() tj=() tg=() speed=() speed1=() json=()
  local r i k t c o j g
  for r in $(seq "$rounds"); do
    for i in 0 1 2 3; do
      k=${contenders[$(((r + i) % 4))]}
      t=$(wall "$k")
      case $k in
        convert) c=$t ;;
        convert1) o=$t ;;
        convertJson) j=$t ;;
        grepc) g=$t ;;
      esac
    done
    tc+=("$c") to+=("$o") tj+=("$j") tg+=("$g")
    speed+=("$(awk -v g="$g" -v c="$c" 'BEGIN { printf "%.4f", g / c }')")
    speed1+=("$(awk -v g="$g" -v o="$o" 'BEGIN { printf "%.4f", g / o }')")
    json+=("$(awk -v j="$j" -v c="$c" 'BEGIN { printf "%.4f", j / c }')")
  done
  events=$(TZ=UTC "$conv" --convert "$data" --output - 2>&1 >/dev/null | tail -n 1)
  awk -v n="$lines" -v size="$(stat -c %s "$data")" -v rounds="$rounds" \
      -v c="$(echo "${tc[*]}" | median)" -v o="$(echo "${to[*]}" | median)" -v j="$(echo "${tj[*]}" | median)" -v g="$(echo "${tg[*]}" | median)" \
      -v sp="$(echo "${speed[*]}" | median)" -v sp1="$(echo "${speed1[*]}" | median)" \
      -v js="$(echo "${json[*]}" | median)" -v all_c="${tc[*]}" -v all_o="${to[*]}" -v all_j="${tj[*]}" -v all_g="${tg[*]}" 'BEGIN {
    printf "input: %d lines, %.0f MiB; medians of %d rounds, the four in turn\n", n, size / 1048576, rounds
    printf "%-34s %8.3f s %12.0f lines/s   (%s)\n", "vrex-log-converter --convert", c, n / c, all_c
    printf "%-34s %8.3f s %12.0f lines/s   (%s)\n", "vrex-log-converter --threads 1", o, n / o, all_o
    printf "%-34s %8.3f s %12.0f lines/s   (%s)\n", "vrex-log-converter --format json", j, n / j, all_j
    printf "%-34s %8.3f s %12.0f lines/s   (%s)\n", "LC_ALL=C grep -F -c container_id=", g, n / g, all_g
    printf "converter speed   = %.2fx grep%s (rounds: %.2fx) two threads (goal >= 1.0)\n", g / c, "\047s", sp
    printf "converter speed   = %.2fx grep%s (rounds: %.2fx) one thread\n", g / o, "\047s", sp1
    printf "json / line time  = %.2fx (rounds: %.2fx) (goal <= 1.2)\n", j / c, js
  }'
  echo "converter summary: ${events#vrex-log-converter: }"
}

status=0
if [ "${VREX_BENCH_MIX_ONLY:-0}" != 1 ]; then
  run "attack mix" "${VREX_BENCH_DATA:-$build/bench/converter/audit-4M.log}" || status=1
  run "busy host mix" "${VREX_BENCH_HOST_DATA:-$build/bench/converter/host-4M.log}" --host || status=1
fi
runMix "realistic mix (vrex-bench-mixgen)" "${VREX_BENCH_MIX_DATA:-$build/bench/converter/mix-${VREX_BENCH_MIX_LINES:-2000000}-${VREX_BENCH_MIX_SEED:-1}.log}" || status=1
rm -f "$out" "$out.stdout"
exit $status

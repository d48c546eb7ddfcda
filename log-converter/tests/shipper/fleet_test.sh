#!/usr/bin/env bash
# A fleet of hosts shipping their sealed event logs to one collector while
# it runs:
#
#   vrex-sandbox --private-run -- fleet_test.sh DAEMON SOURCE_DIR
#
# Each of the hosts below runs in a mount and UTS namespace of its own (its
# host name, and /etc, /var/log, /var/lib, /usr and /run overlays made by
# the test sandbox): the daemon DAEMON with the shipped configuration,
# output_format = json and seal = true, and the shipped RELP-over-TLS rsyslog
# example with the host's own certificate. One collector rsyslog (imrelp with
# TLS) on 127.0.0.1 keeps one file per host. While every host's audit log is
# fed, the collector is killed (SIGKILL) and started again twice, one host's
# daemon is killed and started again once, and one host's event log is
# rotated by the installed logrotate rule. Then, for each host, the
# collector's file must hold every record the host wrote (by stream and seq)
# and every event fed; a record received twice must be the same bytes; and
# the file, its repeats taken out, must verify with the host's key; and
# --report on the files must count each host's events once and say as
# many arrived twice as the verifier. The
# events per second at the collector and its CPU time are printed in one
# line.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: fleet_test.sh DAEMON SOURCE_DIR" >&2; exit 2; }
[ "${VREX_SANDBOX:-}" = 1 ] || { echo "fleet_test.sh: run me inside testing/sandbox/vrex-sandbox" >&2; exit 2; }
daemon_bin=$(readlink -f "$1")
src=$(readlink -f "$2")
here=$src/log-converter/tests/shipper
tmp=$VREX_SANDBOX_SCRATCH
test_name="fleet test"
# shellcheck source-path=SCRIPTDIR source=relp_collector.sh
. "$here/relp_collector.sh"
need_rsyslog_relp
for tool in jq logrotate nsenter; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
[ ! -e /run/systemd/system ] || { echo "fleet test: /run must be private (--private-run)" >&2; exit 2; }

hosts=(alpha bravo charlie delta echo foxtrot)
killed_host=charlie rotated_host=echo
records=${VREX_FLEET_RECORDS:-2000}
parts=5
declare -A anchor daemon shipper

# VREX_FLEET_KEEP=DIR: the scratch files (the hosts' logs and keys, the
# files received) are copied to DIR at the end.
wrappers=()
finish() {
  local a w h
  stop_all
  if [ -n "${VREX_FLEET_KEEP:-}" ]; then
    for h in "${!anchor[@]}"; do cp -a "$(root "$h")/var/log" "$tmp/$h/var-log" 2>/dev/null || true; done
  fi
  for a in "${anchor[@]}"; do kill "$a" 2>/dev/null || true; done
  for w in "${wrappers[@]}"; do
    for _ in $(seq 50); do kill -0 "$w" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$w" 2>/dev/null || true
    wait "$w" 2>/dev/null || true
  done
  if [ -n "${VREX_FLEET_KEEP:-}" ]; then mkdir -p "$VREX_FLEET_KEEP" && cp -a "$tmp/." "$VREX_FLEET_KEEP/" || true; fi
}
trap finish EXIT

# --- what every host inherits: the shipped configuration with JSON and
# seals, the logrotate rule, and a stand-in systemctl whose "kill -s HUP"
# (the rule's postrotate) signals the daemon of the host it runs on.
install -D -m 0644 "$src/packaging/log-converter/vrex-log-converter.conf" /etc/vrex/vrex-log-converter.conf
sed -i -e 's/^output_format = line$/output_format = json/' -e 's/^seal = false$/seal = true/' \
  /etc/vrex/vrex-log-converter.conf
[ "$(grep -cx 'output_format = json\|seal = true' /etc/vrex/vrex-log-converter.conf)" = 2 ] ||
  fail "output_format or seal not found in the shipped configuration"
install -D -m 0644 "$src/packaging/log-converter/vrex-log-converter.logrotate" /etc/logrotate.d/vrex-log-converter
mkdir -p /usr/local/sbin /var/lib/vrex-log-converter
cat > /usr/local/sbin/systemctl <<EOF
#!/bin/sh
echo "\$(hostname) \$*" >> "$tmp/systemctl.calls"
[ "\$*" = "kill -s HUP vrex-log-converter.service" ] || exit 1
exec kill -HUP "\$(cat "$tmp/\$(hostname)/daemon.pid")"
EOF
chmod 0755 /usr/local/sbin/systemctl
export PATH=/usr/local/sbin:$PATH

make_ca
make_cert collector.example.net
for h in "${hosts[@]}"; do make_cert "$h.example.net"; done
python3 "$here/shipper_check.py" make "$tmp/audit" "$parts" "$records"

port=$(free_port)
mkdir -p "$tmp/received"
# One file per host, named as the examples' README names them.
collector_conf relp "$port" "$tmp/received/%hostname:::secpath-replace%.log" "${hosts[@]/%/.example.net}" > "$tmp/collector.conf"
stored_lines() { cat "$tmp"/received/*.log 2>/dev/null | wc -l; }

# in_host HOST COMMAND...: COMMAND in HOST's namespaces, in place of the
# (sub)shell that runs it: in the background, $! is its pid. root HOST:
# the host's / seen from here.
in_host() { local h=$1; shift; exec nsenter -t "${anchor[$h]}" -m -u -- "$@"; }
root() { echo "/proc/${anchor[$1]}/root"; }

# start_host HOST: its namespaces (held by a sleeping process), its
# certificate, its audit log and its shipper.
start_host() {
  local h=$1
  mkdir -p "$tmp/$h/shipper"
  unshare --uts -- bash -c 'hostname "$1" && exec "$2" -- bash -c "echo \$\$ > \"$3\"; exec sleep 600"' \
    _ "$h" "$src/testing/sandbox/vrex-sandbox" "$tmp/$h/anchor.pid" > "$tmp/$h/sandbox.out" 2>&1 &
  wrappers+=($!)
  for _ in $(seq 100); do [ -s "$tmp/$h/anchor.pid" ] && break; sleep 0.05; done
  [ -s "$tmp/$h/anchor.pid" ] || fail "host $h: its sandbox did not start: $(cat "$tmp/$h/sandbox.out")"
  anchor[$h]=$(cat "$tmp/$h/anchor.pid")
  [ "$(in_host "$h" hostname)" = "$h" ] || fail "host $h: not its own host name"
  place_shipper_cert "$h.example.net" "$(root "$h")/etc"
  : > "$(root "$h")/var/log/vrex_audit.log"
  sed -e 's/Target="collector\.example\.net"/Target="127.0.0.1"/' -e "s/Port=\"[0-9]*\"/Port=\"$port\"/" \
    "$src/packaging/examples/rsyslog-vrex-container.conf" > "$tmp/$h/example.conf"
  [ "$(diff "$src/packaging/examples/rsyslog-vrex-container.conf" "$tmp/$h/example.conf" | grep -c '^>')" = 2 ] ||
    fail "the example's Target and Port lines were not found"
  printf 'global(workDirectory="%s")\ninclude(file="%s")\n' "$tmp/$h/shipper" "$tmp/$h/example.conf" \
    > "$tmp/$h/shipper.conf"
  in_host "$h" rsyslogd -n -f "$tmp/$h/shipper.conf" -i "$tmp/$h/shipper.pid" > "$tmp/$h/shipper.out" 2>&1 &
  shipper[$h]=$!
  pids+=($!)
  start_daemon "$h"
}
start_daemon() {
  local h=$1 pid
  in_host "$h" "$daemon_bin" >> "$tmp/$h/daemon.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  daemon[$h]=$pid
  echo "$pid" > "$tmp/$h/daemon.pid"
  for _ in $(seq 200); do
    grep -qs "Daemon started (pid $pid)" "$(root "$h")/var/log/vrex-log-converter.log" && return 0
    kill -0 "$pid" 2>/dev/null || fail "host $h: the daemon exited at start"
    sleep 0.05
  done
  fail "host $h: the daemon did not start"
}
feed() { local h; for h in "${hosts[@]}"; do cat "$tmp/audit/part$1.audit" >> "$(root "$h")/var/log/vrex_audit.log"; done; }
# written HOST: the records HOST's daemon has written, rotated file first.
written() { cat "$(root "$1")"/var/log/zorva_container.log.1 "$(root "$1")"/var/log/zorva_container.log 2>/dev/null || true; }
# wait_written HOST N: until HOST's daemon has written N events.
wait_written() {
  for _ in $(seq 600); do
    [ "$(written "$1" | grep -c '^{"record":"event"')" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "host $1: after 60 s the daemon wrote $(written "$1" | grep -c '^{"record":"event"') of $2 events"
}
# wait_saved HOST: until the daemon's saved position covers its audit log
# (a rotation is an administrator's act, not a race with a crash).
wait_saved() {
  local size
  size=$(stat -c %s "$(root "$1")/var/log/vrex_audit.log")
  for _ in $(seq 100); do
    [ "$(awk '$1 == "input" { print $4 }' "$(root "$1")/var/lib/vrex-log-converter/position" 2>/dev/null)" = "$size" ] &&
      return 0
    sleep 0.05
  done
  fail "host $1: the daemon did not save its position at the end of the audit log within 5 s"
}
# keys: "stream seq" of each record in the JSON lines on standard input.
keys() { jq -r '"\(.stream) \(.seq)"'; }

# verify_fleet: the collector's files of every host in one call, as they
# arrived (records received twice included), each checked with its host's
# key from one directory of keys under names of their own; every record
# received twice must be counted once, as arrived twice. The one place that
# runs --verify.
verify_fleet() {
  local h out status=0 twice
  mkdir -p "$tmp/keys"
  for h in "${hosts[@]}"; do cp "$tmp/$h/verification.key" "$tmp/keys/key-of-$h"; done
  out=$("$daemon_bin" --verify --keys "$tmp/keys" "$tmp"/received/*.log) || status=$?
  grep -v '^summary' <<< "$out" | head -n $(( ${#hosts[@]} + 3 )) | while read -r line; do say "verify: $line"; done
  say "verify: $(grep '^summary' <<< "$out" | tail -n 1)"
  [ "$status" = 0 ] || finding "the collector's files do not verify with the hosts' keys (exit $status): $(head -n 3 <<< "$out")"
  twice=$(grep '^summary' <<< "$out" | tail -n 1 | sed -n 's/.* \([0-9]*\) arrived twice.*/\1/p')
  [ "${twice:-0}" = "$sum_dups" ] || finding "the verifier counted ${twice:-0} records arrived twice, the collector holds $sum_dups"
  verified_twice=${twice:-0}
}

# report_fleet: --report on the same files counts each host's events once
# (its distinct records, by stream and seq) and says as many arrived twice
# as the verifier.
report_fleet() {
  local h out=$tmp/report.json status=0 want got twice
  "$daemon_bin" --report --format json --threads 1 "$tmp"/received/*.log > "$out" 2> "$tmp/report.err" || status=$?
  [ "$status" = 0 ] || finding "--report on the collector's files failed (exit $status): $(head -c 300 "$tmp/report.err")"
  for h in "${hosts[@]}"; do
    want=$(jq -r 'select(.record == "event") | "\(.stream) \(.seq)"' "$tmp/received/$h.log" | sort -u | wc -l)
    got=$(jq --arg h "$h" '[.hosts[] | select(.host == $h) | .event_records] | add // 0' "$out")
    [ "$got" = "$want" ] || finding "host $h: the report counted $got events, the collector holds $want distinct ones"
  done
  twice=$(jq '.report.arrived_twice' "$out")
  [ "$twice" = "$verified_twice" ] ||
    finding "the report says $twice records arrived twice, the verifier $verified_twice"
  say "report: $(jq -c '[.hosts[] | "\(.host) \(.event_records) events, sealed \(.sealed), \(.arrived_twice) twice"]' "$out")"
}

start_collector
for h in "${hosts[@]}"; do start_host "$h"; done
say "${#hosts[@]} hosts, $records events each, collector on 127.0.0.1:$port"

per=$(( (records + parts - 1) / parts ))
first=$(date +%s.%N)
feed 1
kill_collector_midstream 0
feed 2; sleep 0.5
start_collector
wait_written "$killed_host" $((2 * per))
# The daemon is killed as soon as its event log grows with the part, most
# likely before its saved position covers what it wrote.
before=$(written "$killed_host" | wc -l)
size=$(stat -c %s "$(root "$killed_host")/var/log/zorva_container.log")
feed 3
for _ in $(seq 5000); do
  [ "$(stat -c %s "$(root "$killed_host")/var/log/zorva_container.log")" -gt "$size" ] && break
  sleep 0.001
done
stop "${daemon[$killed_host]}" KILL
say "$killed_host: the daemon killed with $(($(written "$killed_host" | wc -l) - before)) records of the part written"
start_daemon "$killed_host"
wait_written "$rotated_host" $((3 * per))
wait_saved "$rotated_host"
(in_host "$rotated_host" logrotate -f -s "$tmp/logrotate.state" /etc/logrotate.d/vrex-log-converter)
say "$rotated_host: the event log rotated by the installed rule"
feed 4
kill_collector_midstream "$(stored_lines)"
feed 5; sleep 0.5
start_collector
# Each daemon seals its last epoch at its stop; then every record written
# is known.
for h in "${hosts[@]}"; do wait_written "$h" "$records"; done
for h in "${hosts[@]}"; do stop "${daemon[$h]}" TERM; done
total=0
for h in "${hosts[@]}"; do
  cp "$(root "$h")/var/lib/vrex-log-converter/verification.key" "$tmp/$h/verification.key" ||
    fail "host $h: no verification key"
  written "$h" | keys | sort -u > "$tmp/$h/written.keys"
  total=$((total + $(wc -l < "$tmp/$h/written.keys")))
done

# Until every record has arrived, or nothing has come for 15 s (three times
# the shipper's retry interval): a record lost never comes. The rate is
# taken from the first feed to the last arrival.
have=0 still=0 arrival=$first
for _ in $(seq 1500); do
  last=$have
  have=$(cat "$tmp"/received/*.log | awk '!seen[$0]++' | wc -l)
  if [ "$have" = "$last" ]; then still=$((still + 1)); else still=0 arrival=$(date +%s.%N); fi
  [ "$have" -ge "$total" ] || [ "$still" -ge 150 ] && break
  sleep 0.1
done
elapsed=$(awk -v a="$first" -v b="$arrival" 'BEGIN { printf "%.1f", b - a }')
sleep 1
for h in "${hosts[@]}"; do stop "${shipper[$h]}" TERM; done
stop_collector TERM
[ "$(grep -c . "$tmp/systemctl.calls")" = 1 ] || fail "the postrotate asked systemctl: $(cat "$tmp/systemctl.calls")"
[ -s "$(root "$rotated_host")/var/log/zorva_container.log.1" ] || fail "$rotated_host: the event log was not rotated"

# --- the collector's copy, host by host: every finding is printed, then
# the test fails if there was one.
findings=0
finding() { echo "fleet test: FAIL: $*" >&2; findings=$((findings + 1)); }
sum_events=0 sum_lost=0 sum_dups=0
for h in "${hosts[@]}"; do
  got=$tmp/received/$h.log
  touch "$got"
  # A record of another host in this host's file.
  ! jq -e --arg h "$h" 'select(.host != null and .host != $h)' "$got" > "$tmp/$h/foreign" ||
    finding "host $h: records of another host: $(head -c 300 "$tmp/$h/foreign")"
  keys < "$got" | sort -u > "$tmp/$h/received.keys"
  comm -23 "$tmp/$h/written.keys" "$tmp/$h/received.keys" > "$tmp/$h/lost.keys"
  lost=$(wc -l < "$tmp/$h/lost.keys")
  dups=$(($(wc -l < "$got") - $(sort -u "$got" | wc -l)))
  # Two different lines under one stream and seq.
  clash=$(sort -u "$got" | keys | sort | uniq -d | head -n 3)
  events=$(jq -r 'select(.record == "event") | "\(.stream) \(.seq)"' "$got" | sort -u | wc -l)
  say "$h: $(wc -l < "$tmp/$h/written.keys") records written, $(wc -l < "$got") lines received, $events events, $lost lost, $dups duplicates"
  [ -z "$clash" ] || finding "host $h: different records under one stream and seq: $clash"
  while read -r stream seq; do
    finding "host $h: never reached the collector: $(written "$h" | grep -F "\"seq\":$seq,\"stream\":\"$stream\"" | cut -c1-160)"
  done < <(head -n 3 "$tmp/$h/lost.keys")
  [ "$events" = "$records" ] || finding "host $h: $events events at the collector, $records fed"
  sum_events=$((sum_events + events)) sum_lost=$((sum_lost + lost)) sum_dups=$((sum_dups + dups))
done
verify_fleet
report_fleet
ticks=$(getconf CLK_TCK)
awk -v n="${#hosts[@]}" -v e="$sum_events" -v r="$total" -v t="$elapsed" -v l="$sum_lost" -v d="$sum_dups" \
  -v k="$collector_kills" -v c="$collector_ticks" -v hz="$ticks" 'BEGIN {
  printf "figures fleet: %d hosts, %d events (%d records) in %.1f s, %.0f events/s at the collector, " \
         "lost %d, duplicates %d, collector kills %d, collector CPU %.2f s\n", n, e, r, t, e / t, l, d, k, c / hz }'
[ "$findings" = 0 ] || fail "$findings findings above"

#!/usr/bin/env bash
# The event log leaves the host through rsyslog configured by the shipped
# example, in the test sandbox:
#
#   vrex-sandbox --private-run -- shipper_test.sh DAEMON SOURCE_DIR
#
# A collector rsyslog listens on 127.0.0.1 (a port it picks) and writes each
# message it gets to a file; a shipper rsyslog runs the example with only
# the collector's address and port put in. Each has its own configuration
# (no kernel or local socket input), pid file and work directory. The daemon
# DAEMON converts the audit records in four parts; after the first and the
# second, once the collector holds every event so far, the event log is
# rotated by the installed logrotate rule (its postrotate reaches the daemon
# through a stand-in systemctl); in the third the daemon is killed, and it is
# started again for the fourth. Every event must reach the collector; the
# duplicates the shipper added are printed.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: shipper_test.sh DAEMON SOURCE_DIR" >&2; exit 2; }
[ "${VREX_SANDBOX:-}" = 1 ] || { echo "shipper_test.sh: run me inside testing/sandbox/vrex-sandbox" >&2; exit 2; }
daemon_bin=$(readlink -f "$1")
src=$(readlink -f "$2")
here=$src/log-converter/tests/shipper
tmp=$VREX_SANDBOX_SCRATCH
records=${VREX_SHIPPER_RECORDS:-10000}

skip() {
  echo "shipper test: cannot run: $*" >&2
  if [ "${VREX_REQUIRE_SANDBOX:-0}" = 1 ]; then exit 1; fi
  exit 77
}
command -v rsyslogd >/dev/null || skip "rsyslogd is not installed (scripts/install-deps.sh installs it)"
command -v logrotate >/dev/null || skip "logrotate is not installed (scripts/install-deps.sh installs it)"
[ ! -e /run/systemd/system ] || { echo "shipper test: /run must be private (--private-run)" >&2; exit 2; }

audit=/var/log/vrex_audit.log
events=/var/log/zorva_container.log
diag=/var/log/vrex-log-converter.log
fail() { echo "shipper test: FAIL: $*" >&2; exit 1; }
say() { printf '== %s\n' "$*"; }

# Each process this test starts is stopped by its pid, whatever happens.
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

# --- the installed files the test uses, at their real paths
install -D -m 0644 "$src/packaging/log-converter/vrex-log-converter.conf" /etc/vrex/vrex-log-converter.conf
install -D -m 0644 "$src/packaging/log-converter/vrex-log-converter.logrotate" /etc/logrotate.d/vrex-log-converter
mkdir -p /var/lib/vrex-log-converter
rm -f "$audit"* "$events"* "$diag"* /var/lib/vrex-log-converter/position
: > "$audit"
# "systemctl kill -s HUP vrex-log-converter.service", as the postrotate asks
# it, signals the daemon the test runs; anything else is recorded and fails.
mkdir -p /usr/local/sbin
cat > /usr/local/sbin/systemctl <<EOF
#!/bin/sh
echo "\$*" >> "$tmp/systemctl.calls"
[ "\$*" = "kill -s HUP vrex-log-converter.service" ] || exit 1
exec kill -HUP "\$(cat "$tmp/daemon.pid")"
EOF
chmod 0755 /usr/local/sbin/systemctl
export PATH=/usr/local/sbin:$PATH

# --- the collector
mkdir -p "$tmp/collector" "$tmp/shipper"
cat > "$tmp/collector.conf" <<EOF
global(workDirectory="$tmp/collector" maxMessageSize="64k")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="0" listenPortFileName="$tmp/collector.port"
      ruleset="store")
template(name="message_only" type="string" string="%msg%\n")
ruleset(name="store") { action(type="omfile" file="$tmp/received.log" template="message_only") }
EOF
: > "$tmp/received.log"
rsyslogd -n -f "$tmp/collector.conf" -i "$tmp/collector.pid" > "$tmp/collector.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/collector.port" ] && break; sleep 0.05; done
port=$(cat "$tmp/collector.port" 2>/dev/null) || fail "the collector did not start: $(cat "$tmp/collector.out")"
say "collector listening on 127.0.0.1:$port"

# --- the shipper: the example as shipped, pointed at the collector
example=$src/packaging/examples/rsyslog-vrex-container.conf
sed -e 's/Target="collector\.example\.net"/Target="127.0.0.1"/' -e "s/Port=\"6514\"/Port=\"$port\"/" \
  "$example" > "$tmp/example.conf"
[ "$(diff "$example" "$tmp/example.conf" | grep -c '^>')" = 2 ] || fail "the example's Target and Port lines were not found"
cat > "$tmp/shipper.conf" <<EOF
global(workDirectory="$tmp/shipper")
include(file="$tmp/example.conf")
EOF
rsyslogd -N1 -f "$tmp/shipper.conf" > "$tmp/shipper.check" 2>&1 || fail "rsyslog refuses the example: $(cat "$tmp/shipper.check")"

# --- the daemon
start_daemon() {
  "$daemon_bin" &
  local pid=$!
  pids+=("$pid")
  echo "$pid" > "$tmp/daemon.pid"
  for _ in $(seq 200); do
    grep -qs "Daemon started (pid $pid)" "$diag" && return 0
    kill -0 "$pid" 2>/dev/null || fail "the daemon exited at start"
    sleep 0.05
  done
  fail "the daemon did not start"
}
written() { { cat "$events".1 "$events" 2>/dev/null || true; } | wc -l; }
# wait_caught_up N: until the daemon has written N events since the last
# rotation's count and the collector holds every event written.
wait_caught_up() {
  local want=$1 have got
  for _ in $(seq 600); do
    have=$(( $(written) + rotated_away ))
    got=$(wc -l < "$tmp/received.log")
    [ "$have" -ge "$want" ] && [ "$got" -ge "$have" ] && return 0
    sleep 0.1
  done
  fail "after 60 s the daemon wrote $have of $want events and the collector holds $got"
}
# wait_saved: until the daemon's saved position covers the whole audit log
# (it saves at most once a second). A rotation is an administrator's act,
# not a race: the position a later crash restarts from then names a file
# that is still there (".1"), whose events are not written again.
wait_saved() {
  local size
  size=$(stat -c %s "$audit")
  for _ in $(seq 100); do
    [ "$(awk '$1 == "input" { print $4 }' /var/lib/vrex-log-converter/position 2>/dev/null)" = "$size" ] && return 0
    sleep 0.05
  done
  fail "the daemon did not save its position at the end of the audit log ($size bytes) within 5 s"
}
# Lines in ".2.gz" after a rotation are out of the two files counted above.
rotated_away=0
rotate() {
  local before=0
  [ ! -e "$events.1" ] || before=$(wc -l < "$events.1")
  logrotate -f -s "$tmp/logrotate.state" /etc/logrotate.d/vrex-log-converter
  rotated_away=$((rotated_away + before))
}

python3 "$here/shipper_check.py" make "$tmp/audit" 4 "$records"
part_events() { grep -c container_id= "$tmp/audit/part$1.audit"; }
e1=$(part_events 1) e2=$(part_events 2) e3=$(part_events 3) e4=$(part_events 4)

say "shipping $records events: the shipper and the daemon start"
rsyslogd -n -f "$tmp/shipper.conf" -i "$tmp/shipper.pid" > "$tmp/shipper.out" 2>&1 &
pids+=($!)
start_daemon
cat "$tmp/audit/part1.audit" >> "$audit"
wait_caught_up "$e1"
wait_saved
say "rotation 1, after the collector caught up"
rotate
cat "$tmp/audit/part2.audit" >> "$audit"
wait_caught_up $((e1 + e2))
wait_saved
say "rotation 2, after the collector caught up"
rotate
say "the daemon is killed while it converts, then started again"
cat "$tmp/audit/part3.audit" >> "$audit"
sleep 0.02
kill -KILL "$(cat "$tmp/daemon.pid")"
wait "$(cat "$tmp/daemon.pid")" 2>/dev/null || true
cat "$tmp/audit/part4.audit" >> "$audit"
start_daemon
wait_caught_up $((e1 + e2 + e3 + e4))
grep -h "Replay after the unclean stop" "$diag" | sed 's/^/  daemon: /' || true

[ "$(grep -c . "$tmp/systemctl.calls")" = 2 ] || fail "the postrotate asked systemctl: $(cat "$tmp/systemctl.calls")"
[ -s "$events.2.gz" ] && [ -s "$events.1" ] || fail "the event log was not rotated twice: $(ls /var/log)"
grep -q "SIGHUP" "$diag"* || fail "the daemon never reopened its logs on SIGHUP"
# A moment for anything late (a duplicate sent after a restart, say) to land.
sleep 1
python3 "$here/shipper_check.py" final "$tmp/received.log" "$records" "$events.2.gz" "$events.1" "$events"

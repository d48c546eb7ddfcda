#!/usr/bin/env bash
# The event log leaves the host through rsyslog configured by the shipped
# examples, in the test sandbox, while the collector is killed:
#
#   vrex-sandbox --private-run -- shipper_test.sh DAEMON SOURCE_DIR
#
# Two runs, one per example, on the same schedule:
#   relp  rsyslog-vrex-container.conf: omrelp with TLS to a collector's imrelp
#         with TLS, certificates made here by openssl and put where the
#         example reads them. Every event must arrive; the duplicates RELP
#         adds (messages the collector stored but had not acknowledged when
#         it was killed) are counted.
#   tcp   rsyslog-vrex-container-tcp.conf: omfwd over plain TCP to imtcp. What
#         it loses is measured and printed, not judged.
#
# In each run a collector rsyslog listens on 127.0.0.1 and writes each
# message alone to a file through direct queues (what it acknowledged is in
# the file when it is killed); a shipper rsyslog runs the example with only
# the collector's address and port put in. The daemon DAEMON, writing JSON,
# converts the audit records in ten parts while the collector is killed with
# SIGKILL and started again twice, the event log is rotated once by the
# installed logrotate rule (its postrotate reaches the daemon through a
# stand-in systemctl), and the daemon is killed and started again once.
# shipper_check.py then compares the collector's file with the daemon's log
# and runs "vrex-log-converter --verify" on the collector's file. Before the
# RELP run the collector must answer a RELP open over TLS with the shipper's
# certificate, and neither one with another name's certificate from the same
# CA nor one without TLS.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: shipper_test.sh DAEMON SOURCE_DIR" >&2; exit 2; }
[ "${VREX_SANDBOX:-}" = 1 ] || { echo "shipper_test.sh: run me inside testing/sandbox/vrex-sandbox" >&2; exit 2; }
daemon_bin=$(readlink -f "$1")
src=$(readlink -f "$2")
here=$src/log-converter/tests/shipper
tmp=$VREX_SANDBOX_SCRATCH
records=${VREX_SHIPPER_RECORDS:-10000}
parts=10

test_name="shipper test"
# The processes, certificates and collector shared with the fleet test.
# shellcheck source-path=SCRIPTDIR source=relp_collector.sh
. "$here/relp_collector.sh"
need_rsyslog_relp
command -v logrotate >/dev/null || skip "logrotate is not installed (scripts/install-deps.sh installs it)"
[ ! -e /run/systemd/system ] || { echo "shipper test: /run must be private (--private-run)" >&2; exit 2; }

audit=/var/log/vrex_audit.log
events=/var/log/zorva_container.log
diag=/var/log/vrex-log-converter.log
# VREX_SHIPPER_KEEP=DIR: the scratch files (configurations, the collector's
# and the shipper's output, the files received) are copied to DIR at the end.
keep() {
  stop_all
  if [ -n "${VREX_SHIPPER_KEEP:-}" ]; then
    mkdir -p "$VREX_SHIPPER_KEEP" && cp -a "$tmp/." /var/log/. "$VREX_SHIPPER_KEEP/" 2>/dev/null || true
  fi
}
trap keep EXIT
# --- the installed files the test uses, at their real paths; the daemon
# writes JSON.
install -D -m 0644 "$src/packaging/log-converter/vrex-log-converter.conf" /etc/vrex/vrex-log-converter.conf
sed -i 's/^output_format = line$/output_format = json/' /etc/vrex/vrex-log-converter.conf
grep -qx "output_format = json" /etc/vrex/vrex-log-converter.conf || fail "output_format not found in the shipped configuration"
install -D -m 0644 "$src/packaging/log-converter/vrex-log-converter.logrotate" /etc/logrotate.d/vrex-log-converter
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

# --- certificates: a CA, the collector's certificate with the name the
# example permits, and the shipper's, placed where the example reads them.
make_ca
make_cert collector.example.net
make_cert shipper.example.net
# Signed by the same CA, with a name the collector does not permit.
make_cert intruder.example.net
place_shipper_cert shipper.example.net /etc

python3 "$here/shipper_check.py" make "$tmp/audit" "$parts" "$records"

stored_lines() { wc -l < "$tmp/received.log"; }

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
written() { cat "$events".1 "$events" 2>/dev/null | wc -l; }
# arrived: the distinct records in the collector's file.
arrived() { grep -ao '^{"record":"[a-z]*","seq":[0-9]*' "$tmp/received.log" | sort -u | wc -l; }
# wait_written N: until the daemon has written N records.
wait_written() {
  for _ in $(seq 600); do
    [ "$(written)" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "after 60 s the daemon wrote $(written) of $1 records"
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
feed() { cat "$tmp/audit/part$1.audit" >> "$audit"; }

# relp_open [NAME]: the collector's answer to a RELP "open" over TLS with
# NAME's certificate (the collector's certificate checked against the CA and
# its name), or over plain TCP without NAME.
relp_open() {
  local frame='1 open 30 relp_version=0\ncommands=syslog\n'
  if [ $# -eq 1 ]; then
    { printf "$frame"; sleep 0.5; } | timeout 10 openssl s_client -quiet -connect "127.0.0.1:$port" \
      -CAfile "$tmp/ca/ca.pem" -cert "$tmp/ca/$1.pem" -key "$tmp/ca/$1.key" \
      -verify_hostname collector.example.net -verify_return_error 2>/dev/null || true
  else
    { printf "$frame"; sleep 0.5; } | timeout 10 python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(sys.stdin.buffer.read())
s.settimeout(2)
try:
    sys.stdout.buffer.write(s.recv(4096))
except OSError:
    pass' "$port" || true
  fi
}
# The collector speaks RELP over TLS to the shipper's certificate alone.
check_collector_tls() {
  relp_open shipper.example.net | grep -aq '^1 rsp [0-9]* 200 OK' ||
    fail "the collector does not answer a RELP open over TLS with the shipper's certificate"
  ! relp_open intruder.example.net | grep -aq 'rsp' ||
    fail "the collector answers a certificate whose name it does not permit"
  ! relp_open | grep -aq 'rsp' || fail "the collector answers RELP without TLS"
  say "relp: the collector answers the shipper's certificate only (not another name's, not plain TCP)"
}

# run_variant VARIANT EXAMPLE: one run from clean logs, state and files.
run_variant() {
  local example=$src/packaging/examples/$2 last have=0 still=0 before
  variant=$1
  say "$variant: $records events through $2"
  mkdir -p /var/lib/vrex-log-converter
  rm -rf "$audit"* "$events"* "$diag"* /var/lib/vrex-log-converter/position "$tmp/systemctl.calls" \
    "$tmp/logrotate.state" "$tmp/collector" "$tmp/shipper" "$tmp/received.log" "$tmp/collector.out"
  mkdir -p "$tmp/collector" "$tmp/shipper"
  : > "$audit"
  : > "$tmp/received.log"
  port=$(free_port)
  collector_kills=0 daemon_kills=0
  collector_conf "$variant" "$port" "$tmp/received.log" shipper.example.net > "$tmp/collector.conf"
  start_collector
  [ "$variant" != relp ] || check_collector_tls
  : > "$tmp/received.log"

  # The shipper: the example as shipped, pointed at the collector.
  sed -e 's/Target="collector\.example\.net"/Target="127.0.0.1"/' -e "s/Port=\"[0-9]*\"/Port=\"$port\"/" \
    "$example" > "$tmp/example.conf"
  [ "$(diff "$example" "$tmp/example.conf" | grep -c '^>')" = 2 ] || fail "the example's Target and Port lines were not found"
  printf 'global(workDirectory="%s")\ninclude(file="%s")\n' "$tmp/shipper" "$tmp/example.conf" > "$tmp/shipper.conf"
  rsyslogd -N1 -f "$tmp/shipper.conf" > "$tmp/shipper.check" 2>&1 || fail "rsyslog refuses the example: $(cat "$tmp/shipper.check")"
  rsyslogd -n -f "$tmp/shipper.conf" -i "$tmp/shipper.pid" > "$tmp/shipper.out" 2>&1 &
  local shipper=$!
  pids+=("$shipper")
  start_daemon

  local per=$(( (records + parts - 1) / parts ))
  feed 1; sleep 0.3
  before=$(wc -l < "$tmp/received.log")
  feed 2
  kill_collector_midstream "$before"
  feed 3; sleep 0.5
  start_collector
  feed 4
  wait_written $((4 * per))
  wait_saved
  say "$variant: the event log rotated by the installed rule"
  logrotate -f -s "$tmp/logrotate.state" /etc/logrotate.d/vrex-log-converter
  # The daemon is killed as soon as it has written events of the part, most
  # likely before its saved position (saved at most once a second) covers
  # them: its replay must not write them again.
  before=$(written)
  feed 5
  for _ in $(seq 1000); do
    [ "$(written)" -gt "$before" ] && break
    sleep 0.005
  done
  stop "$(cat "$tmp/daemon.pid")" KILL
  daemon_kills=$((daemon_kills + 1))
  say "$variant: the daemon killed with $(($(written) - before)) of the part's $per events written, then started again"
  feed 6
  start_daemon
  before=$(wc -l < "$tmp/received.log")
  feed 7
  kill_collector_midstream "$before"
  feed 8; sleep 0.5
  start_collector
  feed 9; feed 10
  wait_written "$records"

  # Until every record has arrived, or nothing has come for 10 s (twice the
  # shipper's retry interval): a record lost never comes.
  for _ in $(seq 900); do
    last=$have
    have=$(arrived)
    [ "$have" -ge "$records" ] && break
    if [ "$have" = "$last" ]; then still=$((still + 1)); else still=0; fi
    [ "$still" -ge 100 ] && break
    sleep 0.1
  done
  # A moment for anything late (a duplicate sent again after a restart) to land.
  sleep 1
  stop "$shipper" TERM
  stop "$(cat "$tmp/daemon.pid")" TERM
  stop_collector TERM
  grep -h "Replay after the unclean stop" "$diag" | sed 's/^/  daemon: /' || true

  [ "$(grep -c . "$tmp/systemctl.calls")" = 1 ] || fail "the postrotate asked systemctl: $(cat "$tmp/systemctl.calls")"
  [ -s "$events.1" ] || fail "the event log was not rotated: $(ls /var/log)"
  grep -q "SIGHUP" "$diag"* || fail "the daemon never reopened its logs on SIGHUP"
  cp "$tmp/received.log" "$tmp/received-$variant.log"
  if ! python3 "$here/shipper_check.py" final "$variant" "$daemon_bin" "$tmp/received-$variant.log" "$records" \
      "$collector_kills" "$events.1" "$events" > "$tmp/result-$variant"; then
    cat "$tmp/result-$variant"
    fail "$variant: see above"
  fi
  echo "figures $variant: daemon kills $daemon_kills, rotations $(grep -c . "$tmp/systemctl.calls")" >> "$tmp/result-$variant"
  cat "$tmp/result-$variant"
}

# VREX_SHIPPER_VARIANTS: the runs to make, "relp tcp" unless set.
for variant in ${VREX_SHIPPER_VARIANTS:-relp tcp}; do
  case "$variant" in
    relp) run_variant relp rsyslog-vrex-container.conf ;;
    tcp) run_variant tcp rsyslog-vrex-container-tcp.conf ;;
    *) fail "unknown variant $variant" ;;
  esac
done
say "figures"
cat "$tmp"/result-* | grep '^figures'

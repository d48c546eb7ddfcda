#!/usr/bin/env bash
# Every PromQL expression of the shipped Grafana dashboard, evaluated by a
# real Prometheus over real metrics files, in the test sandbox:
#
#   vrex-sandbox --private-run -- check-dashboard.sh DASHBOARD DAEMON TOOL SOURCE_DIR
#
# container-policy-tool (TOOL) writes its status metrics for two containers,
# one on and one in soft mode, and the daemon (DAEMON) its own after
# converting a few audit records; the node exporter's textfile collector
# reads both files, and Prometheus scrapes it on 127.0.0.1 every second.
# After 3 scrapes each expression, Grafana's variables given fixed values,
# must evaluate without error and return at least one series.
# 77 (skipped) when Prometheus or the node exporter is not installed.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: check-dashboard.sh DASHBOARD DAEMON TOOL SOURCE_DIR" >&2; exit 2; }
[ "${VREX_SANDBOX:-}" = 1 ] || { echo "check-dashboard.sh: run me inside testing/sandbox/vrex-sandbox" >&2; exit 2; }
dashboard=$(readlink -f "$1") daemon_bin=$(readlink -f "$2") tool=$(readlink -f "$3") src=$(readlink -f "$4")
tmp=$VREX_SANDBOX_SCRATCH
for prog in prometheus prometheus-node-exporter curl jq; do
  command -v "$prog" >/dev/null ||
    { echo "$prog is not installed (scripts/install-deps.sh installs it)"; [ "${VREX_REQUIRE_SANDBOX:-0}" = 1 ] && exit 1; exit 77; }
done
fail() { echo "dashboard test: FAIL: $*" >&2; exit 1; }

# Grafana's variables as the test fixes them: every host, one minute.
variables=('$__rate_interval' 1m '$__range' 1m '$__interval' 1s '${instance}' '.*' '$instance' '.*')

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# wait_for WHAT COMMAND...: until COMMAND succeeds, 30 s at most.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  fail "$what within 30 s"
}

textfiles=/var/lib/prometheus/node-exporter
install -d -m 0755 "$textfiles" /etc/vrex/container /var/lib/vrex-log-converter
install -D -m 0644 "$src/packaging/scene/zorva_container.json" /etc/zorva-scene/scene/zorva_container.json
"$tool" write -p "$(printf 'a%.0s' {1..64}):2:1:1:1" > "$tmp/tool.out" 2>&1 || fail "write: $(cat "$tmp/tool.out")"
"$tool" write -p "$(printf 'b%.0s' {1..64}):4:1:0:1" > "$tmp/tool.out" 2>&1 || fail "write: $(cat "$tmp/tool.out")"
"$tool" status --metrics "$textfiles/vrex-container.prom" > "$tmp/tool.out" 2>&1 ||
  fail "status --metrics: $(cat "$tmp/tool.out")"

# The daemon with the shipped configuration converts a denial and a soft
# mode event, and writes its metrics at its stop.
install -D -m 0644 "$src/packaging/log-converter/vrex-log-converter.conf" /etc/vrex/vrex-log-converter.conf
grep -qx "metrics_file = $textfiles/vrex-log-converter.prom" /etc/vrex/vrex-log-converter.conf ||
  fail "the shipped configuration writes no metrics to $textfiles"
id=$(printf 'c%.0s' {1..64})
now=$(date +%s)
: > /var/log/vrex_audit.log
"$daemon_bin" > "$tmp/daemon.out" 2>&1 &
daemon=$!
pids+=("$daemon")
started() { grep -qs "Daemon started (pid $daemon)" /var/log/vrex-log-converter.log; }
wait_for "the daemon did not start" started
# Appended once it follows the log.
{
  printf 'type=VREX_AVC msg=audit(%s.100:1): avc:  denied  { write } for  pid=7 comm="sh" name="/etc/passwd" tclass=file container_id=%s\n' "$now" "$id"
  printf 'type=VREX_AVC msg=audit(%s.200:2): avc:  detect  { write } for  pid=7 comm="sh" name="/etc/shadow" tclass=file container_id=%s\n' "$now" "$id"
} >> /var/log/vrex_audit.log
written_two() { [ "$(grep -c . /var/log/zorva_container.log 2>/dev/null)" = 2 ]; }
wait_for "the daemon did not convert the two records" written_two
kill -TERM "$daemon"
wait "$daemon" || fail "the daemon's stop: $(cat "$tmp/daemon.out")"
grep -q '^vrex_log_converter_events_written_total{event="filectl",status="permissive"} 1$' "$textfiles/vrex-log-converter.prom" ||
  fail "the daemon's metrics do not count the soft mode event: $(cat "$textfiles/vrex-log-converter.prom")"

exporter_port=$(free_port)
prometheus-node-exporter --web.listen-address="127.0.0.1:$exporter_port" --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$textfiles" > "$tmp/exporter.out" 2>&1 &
pids+=($!)
prom_port=$(free_port)
cat > "$tmp/prometheus.yml" <<EOC
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ["127.0.0.1:$exporter_port"]
EOC
prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/prometheus" \
  --web.listen-address="127.0.0.1:$prom_port" > "$tmp/prometheus.out" 2>&1 &
pids+=($!)
api=http://127.0.0.1:$prom_port/api/v1
# query EXPR: Prometheus's answer to an instant query, its error as JSON.
query() { curl -s --max-time 10 --get --data-urlencode "query=$1" "$api/query" || echo '{"status":"curl failed"}'; }
three_scrapes() { [ "$(query 'count_over_time(up{job="node"}[1m]) >= 3' | jq '.data.result | length')" = 1 ]; }
wait_for "Prometheus did not scrape the node exporter 3 times ($(tail -n 3 "$tmp/prometheus.out"))" three_scrapes
query 'up{job="node"} == 1' | jq -e '.data.result | length == 1' > /dev/null || fail "the node exporter is not up"

n=0
while IFS= read -r expr; do
  for ((i = 0; i < ${#variables[@]}; i += 2)); do expr=${expr//"${variables[i]}"/"${variables[i + 1]}"}; done
  case "$expr" in *'$'*) fail "a Grafana variable without a fixed value in: $expr" ;; esac
  answer=$(query "$expr")
  jq -e '.status == "success" and (.data.result | length) > 0' <<< "$answer" > /dev/null ||
    fail "$expr: $(head -c 600 <<< "$answer")"
  echo "ok $(jq '.data.result | length' <<< "$answer") series: $expr"
  n=$((n + 1))
done < <(jq -r '.. | objects | select(has("expr")) | .expr' "$dashboard")
[ "$n" -gt 0 ] || fail "no expression found in $dashboard"
echo "dashboard: $n expressions evaluate and return series"

#!/usr/bin/env bash
# Storm benchmark: 1,000,000 audit records (the converter benchmark's mix)
# appended to the followed audit log as fast as they can be written, and the
# time until the last event is written and the CPU seconds used, for
#   - vrex-log-converter, the daemon, from its packaged configuration;
#   - rsyslog following the same file with imfile and keeping the lines that
#     hold "container_id=" in a file (a plain filter), which is what an
#     administrator would set up without us.
# One after the other, alternating which goes first, over a few rounds.
#
#   bench/storm/run.sh BUILD_DIR [ROUNDS]    (a release build with VREX_BENCH=ON)
#
# Runs inside the test sandbox: the daemon and rsyslog use /var/log and
# /var/lib there, and nothing on the host changes. rsyslog runs with its own
# configuration (no kernel or local socket input), pid file and work
# directory, and is stopped by its pid. Nothing listens on the network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-3}
if [ "${VREX_SANDBOX:-}" != 1 ]; then
  exec "$src/testing/sandbox/vrex-sandbox" --private-run -- "$here/run.sh" "$build" "$rounds"
fi
command -v rsyslogd >/dev/null || { echo "storm: rsyslogd is not installed (scripts/install-deps.sh)" >&2; exit 1; }

gen=$build/bench/converter/vrex-bench-auditgen
data=${VREX_STORM_DATA:-$build/bench/storm/audit-1M.log}
mkdir -p "$(dirname "$data")"
[ -s "$data" ] || "$gen" "$data" 1000000
install -D -m 0644 "$src/packaging/log-converter/vrex-log-converter.conf" /etc/vrex/vrex-log-converter.conf
exec python3 "$here/storm.py" "$build/log-converter/vrex-log-converter" "$data" "$rounds" "$VREX_SANDBOX_SCRATCH"

# shellcheck shell=bash
# shellcheck disable=SC2154 # tmp and test_name are set by the sourcing script
# Sourced by the shipper and fleet tests (bash, inside the test sandbox):
# the processes they start, the certificates for RELP with TLS, and the
# collector rsyslog on 127.0.0.1.
#
# The sourcing script sets tmp (its scratch directory) and test_name (its name in
# messages), and defines stored_lines (how many lines the collector has
# stored in all) before it kills the collector midstream.

skip() {
  echo "$test_name: cannot run: $*" >&2
  if [ "${VREX_REQUIRE_SANDBOX:-0}" = 1 ]; then exit 1; fi
  exit 77
}
fail() { echo "$test_name: FAIL: $*" >&2; exit 1; }
say() { printf '== %s\n' "$*"; }

# rsyslog with RELP and openssl, or a skip that says what is missing.
need_rsyslog_relp() {
  command -v rsyslogd >/dev/null || skip "rsyslogd is not installed (scripts/install-deps.sh installs it)"
  command -v openssl >/dev/null || skip "openssl is not installed (scripts/install-deps.sh installs it)"
  [ -e /usr/lib/x86_64-linux-gnu/rsyslog/omrelp.so ] || [ -n "$(find /usr/lib -name omrelp.so -print -quit)" ] ||
    skip "rsyslog's RELP modules are not installed (rsyslog-relp; scripts/install-deps.sh installs it)"
}

# Each process the test starts is stopped by its pid, whatever happens.
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
# stop PID SIGNAL: signals one process this test started, reaps it and
# takes it off the list (its pid may be another process's later).
stop() {
  local pid rest=()
  kill "-$2" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || rest+=("$pid"); done
  pids=("${rest[@]}")
}

# --- certificates: a CA in $tmp/ca and certificates signed by it.
openssl_quiet() { openssl "$@" > "$tmp/openssl.out" 2>&1 || fail "openssl $1: $(cat "$tmp/openssl.out")"; }
make_ca() {
  mkdir -p "$tmp/ca"
  openssl_quiet req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=vrex shipper test CA" -keyout "$tmp/ca/ca.key" -out "$tmp/ca/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
# make_cert NAME: $tmp/ca/NAME.key and NAME.pem, signed by the CA, NAME in
# the subject and as the DNS name.
make_cert() {
  openssl_quiet req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$tmp/ca/$1.key" -out "$tmp/ca/$1.csr"
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$1" > "$tmp/ca/$1.ext"
  openssl_quiet x509 -req -days 2 -in "$tmp/ca/$1.csr" -CA "$tmp/ca/ca.pem" -CAkey "$tmp/ca/ca.key" \
    -CAcreateserial -extfile "$tmp/ca/$1.ext" -out "$tmp/ca/$1.pem"
  chmod 0600 "$tmp/ca/$1.key"
}
# place_shipper_cert NAME ETC: NAME's certificate where the example reads
# the shipper's, under the /etc directory ETC.
place_shipper_cert() {
  install -d -m 0755 "$2/rsyslog-relp"
  install -m 0644 "$tmp/ca/ca.pem" "$2/rsyslog-relp/ca.pem"
  install -m 0644 "$tmp/ca/$1.pem" "$2/rsyslog-relp/shipper.pem"
  install -m 0600 "$tmp/ca/$1.key" "$2/rsyslog-relp/shipper.key"
}

# A free port on 127.0.0.1, the collector's for the whole run (it is
# started again on it). Below the range the kernel draws the local ports of
# outgoing connections from: a shipper reconnecting while the collector is
# down could otherwise be given this very port and keep it from listening.
free_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for port in random.sample(range(10000, max(low, 10001)), min(200, max(low - 10000, 1))):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    raise SystemExit("no free port below the ephemeral range")
PY
}
# listening PORT: whether a socket listens on 127.0.0.1:PORT.
listening() {
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  awk -v a="$hex" '$2 == a && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp
}

# collector_conf VARIANT PORT FILE PEER...: the collector's configuration.
# FILE is where messages are stored; with a property in it (%hostname...%),
# one file per sending host. Over RELP the collector takes the certificates of the names
# PEER only. Messages are stored as they come, each alone (%msg% is the
# line as the shipper read it: RFC 5424 keeps no blank before it), without
# escaping control characters; the main queue, the ruleset's and the
# action's are direct, so a message is written to the file (one write of up
# to 64 KiB) before the input takes the next one or, over RELP,
# acknowledges it.
collector_conf() {
  local variant=$1 port=$2 file=$3 input peers output
  shift 3
  peers=$(printf '"%s",' "$@")
  if [ "$variant" = relp ]; then
    input="module(load=\"imrelp\" tls.tlslib=\"openssl\")
input(type=\"imrelp\" address=\"127.0.0.1\" port=\"$port\" ruleset=\"store\" maxDataSize=\"64k\"
      tls=\"on\" tls.caCert=\"$tmp/ca/ca.pem\"
      tls.myCert=\"$tmp/ca/collector.example.net.pem\" tls.myPrivKey=\"$tmp/ca/collector.example.net.key\"
      tls.authMode=\"name\" tls.permittedPeer=[${peers%,}])"
  else
    input="module(load=\"imtcp\")
input(type=\"imtcp\" address=\"127.0.0.1\" port=\"$port\" ruleset=\"store\")"
  fi
  case "$file" in
    *%*) output="dynaFile=\"store_file\"" ;;
    *) output="file=\"$file\"" ;;
  esac
  cat <<EOF
global(workDirectory="$tmp/collector" maxMessageSize="64k" parser.escapeControlCharactersOnReceive="off")
main_queue(queue.type="Direct")
template(name="message_only" type="string" string="%msg%\n")
template(name="store_file" type="string" string="$file")
ruleset(name="store" queue.type="Direct") {
    action(type="omfile" $output template="message_only"
           queue.type="Direct" ioBufferSize="64k" flushOnTXEnd="on")
}
$input
EOF
}

# start_collector: rsyslog on $tmp/collector.conf, listening on $port.
start_collector() {
  mkdir -p "$tmp/collector"
  rsyslogd -n -f "$tmp/collector.conf" -i "$tmp/collector.pid" >> "$tmp/collector.out" 2>&1 &
  collector=$!
  pids+=("$collector")
  for _ in $(seq 200); do
    listening "$port" && return 0
    kill -0 "$collector" 2>/dev/null || fail "the collector exited at start: $(cat "$tmp/collector.out")"
    sleep 0.05
  done
  fail "the collector does not listen on 127.0.0.1:$port: $(cat "$tmp/collector.out")"
}
# stop_collector SIGNAL: the collector's CPU time so far (user and system,
# in clock ticks) is added to collector_ticks, then it is signalled.
collector_ticks=0
stop_collector() {
  local ticks
  ticks=$(sed 's/^.*) //' "/proc/$collector/stat" 2>/dev/null | awk '{ print $12 + $13 }') || ticks=0
  collector_ticks=$((collector_ticks + ${ticks:-0}))
  stop "$collector" "$1"
}
# kill_collector_midstream BEFORE: SIGKILL once the collector has stored 100
# lines more than BEFORE, while the shippers send.
collector_kills=0
kill_collector_midstream() {
  for _ in $(seq 1000); do
    [ "$(stored_lines)" -ge $(($1 + 100)) ] && break
    sleep 0.01
  done
  stop_collector KILL
  collector_kills=$((collector_kills + 1))
  say "collector killed ($collector_kills) with $(($(stored_lines) - $1)) lines stored since"
}

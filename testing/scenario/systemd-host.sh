#!/usr/bin/env bash
# The packages under a real systemd, as a host administrator meets them. The
# host's own Debian system is booted as a container (systemd-nspawn) whose
# root is an overlay of /, the upper layer on scratch space: the host is
# untouched, and a second boot sees what the first left. Inside it:
#   1. "dpkg -i": both units enabled, the daemon started by the maintainer
#      scripts through deb-systemd-helper, deb-systemd-invoke and the real
#      systemctl, the boot sync unit run;
#   2. audit records in, their events out; the installed logrotate rule run
#      with -f, and the running service reopens its logs; the unit's exposure
#      ("systemd-analyze security") no higher than it was, the boot sync
#      unit's at most 2.0;
#   3. a clean reboot: the boot sync unit restores the kernel table under its
#      hardening, the daemon resumes at its saved position; "systemctl kill
#      -s KILL" and
#      systemd's restart; every event exactly once throughout;
#   4. an upgrade to a higher version while the daemon runs restarts it;
#   5. the status timer runs its service every minute, under its hardening,
#      and the service writes the containers' protection as metrics;
#   6. "dpkg -r" stops the units and takes them, "dpkg -P" the links enabling
#      them, and what the system made at run time stays.
#
#   systemd-host.sh SOURCE_DIR PACKAGE_DIR WORK_DIR
#
# PACKAGE_DIR is where packages.sh left packages/ and support/. The lower
# layer is the live /: run one at a time. The container is given only what a
# container cannot have and the units need: the kernel's "vrex" files, which
# a unit of the test's binds at /sys/kernel/security early at every boot
# (read-only in a container, and without the framework's kernel module) from
# a directory in the upper layer. The
# host's own services are masked in the upper layer, the container has no
# network, its clock is UTC (the expected events are written in UTC) and it
# has a machine id of its own. The units are used as shipped.
#
# When the container cannot boot here, the test prints why and is skipped
# (77); under CI (CI=true or VREX_REQUIRE_SANDBOX=1) it fails.
set -euo pipefail

usage="usage: systemd-host.sh SOURCE_DIR PACKAGE_DIR WORK_DIR"
cannot() {
  echo "systemd-host: cannot boot a systemd container here: $*" >&2
  if [ "${CI:-}" = true ] || [ "${VREX_REQUIRE_SANDBOX:-0}" = 1 ]; then exit 1; fi
  exit 77
}

if [ "${1:-}" != --inner ]; then
  [ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || cannot "it needs root"
  for tool in systemd-nspawn nsenter unshare dpkg-deb python3; do
    command -v "$tool" >/dev/null || cannot "$tool is not installed (systemd-nspawn: package systemd-container)"
  done
  [ -x /lib/systemd/systemd ] || cannot "the host has no systemd to boot"
  [ -d /sys/fs/cgroup/systemd ] || [ -f /sys/fs/cgroup/cgroup.controllers ] ||
    cannot "no cgroup hierarchy for systemd at /sys/fs/cgroup"
  ! dpkg-query -W -f='${Status}' vrex-container 2>/dev/null | grep -q "install ok installed" ||
    cannot "the host has vrex-container installed: the container would start with it"
  # The mounts live in a namespace of their own and go with it.
  unshare --mount --propagation private true 2>/dev/null || cannot "mount namespaces are not permitted"
  exec unshare --mount --propagation private bash "$(readlink -f "$0")" --inner "$@"
fi
shift
src=$(readlink -f "$1")
pkgdir=$(readlink -f "$2")
work=$3
here=$src/testing/scenario
export LC_ALL=C TZ=UTC
started=$(date +%s.%N)

say() { printf '\n== %s\n' "$*"; }
fail() {
  echo "systemd-host: FAIL: $*" >&2
  # What systemd says of the units, while the container still runs.
  [ -z "${cpid:-}" ] || inside systemctl status --no-pager --full --lines=20 \
    vrex-log-converter.service container-policy-sync.service vrex-test-securityfs.service \
    container-policy-status.timer container-policy-status.service >&2 || true
  exit 1
}
check() { python3 "$here/check.py" "$@" || fail "check $1"; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$1" "$(date +%s.%N)"; }

debs=("$pkgdir"/support/*.deb "$pkgdir"/packages/vrex-container_*.deb)
for f in "${debs[@]}"; do [ -f "$f" ] || fail "no packages in $pkgdir (packages.sh makes them)"; done

# ---------------------------------------------------------------- the layers
scratch=$(mktemp -d /tmp/vrex-systemd.XXXXXX)
mount -t tmpfs -o mode=0755 vrex-systemd "$scratch"
upper=$scratch/upper
root=$scratch/root
tmp=$scratch/tmp
mkdir -p "$upper" "$scratch/ovl-work" "$root" "$tmp"
mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$scratch/ovl-work" "$root" ||
  cannot "an overlay of / cannot be mounted"

nspawn=
cpid=
keep() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    [ -z "$cpid" ] || timeout 20 nsenter -t "$cpid" -a -r -w systemctl poweroff 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$work/last-run"
  mkdir -p "$work/last-run"
  cp -a "$root"/var/log/vrex_audit.log* "$root"/var/log/zorva_container.log* "$root"/var/log/vrex-log-converter.log* \
        "$root"/var/lib/vrex-log-converter "$scratch"/boot*.log "$tmp"/security*.txt "$work/last-run/" 2>/dev/null || true
  umount -l "$root" 2>/dev/null || true
  umount -l "$scratch" 2>/dev/null || true
  rmdir "$scratch" 2>/dev/null || true
}
trap keep EXIT

# The host's own services have nothing to do here: every unit enabled on the
# host is masked (targets only pull others in: they stay).
mkdir -p "$root/etc/systemd/system"
for link in /etc/systemd/system/*.wants/* /etc/systemd/system/*.requires/*; do
  [ -e "$link" ] || [ -L "$link" ] || continue
  name=${link##*/}
  case "$name" in *.target) continue ;; esac
  ln -sfn /dev/null "$root/etc/systemd/system/$name"
  case "$name" in *@*.*) ln -sfn /dev/null "$root/etc/systemd/system/${name%%@*}@.${name##*.}" ;; esac
done
for name in getty@.service console-getty.service serial-getty@.service systemd-timesyncd.service; do
  ln -sfn /dev/null "$root/etc/systemd/system/$name"
done
# The maintainer scripts start and stop units through deb-systemd-invoke,
# which asks policy-rc.d first: a container image's refuses every action, a
# booted host has none.
rm -f "$root/usr/sbin/policy-rc.d"
# A machine id of its own, a UTC clock, and none of the host's traces of us.
tr -d - < /proc/sys/kernel/random/uuid > "$root/etc/machine-id"
rm -f "$root/etc/localtime"
rm -rf "$root"/var/log/vrex_audit.log* "$root"/var/log/zorva_container.log* "$root"/var/log/vrex-log-converter.log* \
       "$root/var/lib/vrex-log-converter" "$root/etc/vrex" "$root/etc/zorva-scene"
# The kernel's files, as the framework's module shows them in securityfs,
# bound there at every boot before anything that needs them.
sec=/srv/vrex-test-securityfs
mkdir -p "$root$sec/vrex/policy_docker"
echo 0 > "$root$sec/vrex/status"
install -m 0600 /dev/null "$root$sec/vrex/policy_docker/dockerstatus"
kernel_table=$root$sec/vrex/policy_docker/dockerstatus
# (systemd makes no mount unit for an API file system's path: a service
# mounts it).
cat > "$root/etc/systemd/system/vrex-test-securityfs.service" <<UNIT
[Unit]
Description=The container module's kernel files (test stand-in)
DefaultDependencies=no
After=local-fs.target
Before=sysinit.target shutdown.target
Conflicts=shutdown.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/mount --bind $sec /sys/kernel/security
UNIT
mkdir -p "$root/etc/systemd/system/sysinit.target.wants"
ln -sfn ../vrex-test-securityfs.service "$root/etc/systemd/system/sysinit.target.wants/vrex-test-securityfs.service"
# The packages, where the administrator has them.
mkdir -p "$root/root/packages"
cp "${debs[@]}" "$root/root/packages/"
inside_debs=()
for f in "${debs[@]}"; do inside_debs+=("/root/packages/${f##*/}"); done

# ---------------------------------------------------------------- the container
# inside COMMAND...: runs a command in the container, as its root, in a clean
# environment.
inside() {
  nsenter -t "$cpid" -a -r -w env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C HOME=/root "$@"
}
boots=0
# boot: starts the container and waits until systemd says it has booted.
boot() {
  boots=$((boots + 1))
  local log=$scratch/boot$boots.log t0
  t0=$(date +%s.%N)
  systemd-nspawn --register=no --keep-unit -b -D "$root" --private-network --console=pipe </dev/null >"$log" 2>&1 &
  nspawn=$!
  cpid=
  for _ in $(seq 300); do
    kill -0 "$nspawn" 2>/dev/null || break
    for child in $(pgrep -P "$nspawn" || true); do
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && cpid=$child
    done
    [ -z "$cpid" ] || break
    sleep 0.1
  done
  if [ -z "$cpid" ]; then
    cat "$log" >&2
    nspawn=
    [ $boots = 1 ] && cannot "systemd-nspawn did not start systemd (its output is above)"
    fail "boot $boots: systemd-nspawn did not start systemd"
  fi
  # Until its bus is up systemctl cannot ask; then it waits for the boot.
  local state=
  for _ in $(seq 600); do
    state=$(inside systemctl is-system-running 2>&1) || true
    case "$state" in offline | initializing | starting | *"Failed to connect to bus"* | "") sleep 0.1 ;; *) break ;; esac
  done
  # A host service that fails in a container degrades the first boot, before
  # anything is installed: it may, as long as no other unit fails later.
  local failed
  failed=$(inside systemctl list-units --failed --plain --no-legend | awk '{print $1}' | sort | tr '\n' ' ')
  if [ $boots = 1 ]; then
    host_failed=$failed
    [ -z "$failed" ] || echo "boot 1: units of the host that fail in a container: $failed"
  fi
  if ! { [ "$state" = running ] || { [ "$state" = degraded ] && [ "$failed" = "$host_failed" ]; }; }; then
    inside systemctl --failed --no-pager >&2 || true
    tail -30 "$log" >&2
    [ $boots = 1 ] && cannot "the container's systemd reached \"$state\" before anything was installed"
    fail "boot $boots: systemd reached \"$state\" (failed: ${failed:-none})"
  fi
  echo "boot $boots: $state after $(elapsed "$t0") s"
}
# poweroff: stops the container as an administrator would, and waits for it.
poweroff() {
  local t0 rc=0
  t0=$(date +%s.%N)
  inside systemctl poweroff
  for _ in $(seq 600); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$nspawn" 2>/dev/null && fail "the container did not stop within 60 s"
  wait "$nspawn" || rc=$?
  [ "$rc" = 0 ] || { tail -30 "$scratch/boot$boots.log" >&2; fail "systemd-nspawn exited $rc after poweroff"; }
  nspawn=
  cpid=
  echo "poweroff: stopped after $(elapsed "$t0") s"
}

unit=vrex-log-converter.service
sync_unit=container-policy-sync.service
prop() { inside systemctl show -P "$2" "$1"; }
audit=/var/log/vrex_audit.log
events=/var/log/zorva_container.log
diag=/var/log/vrex-log-converter.log
# events_written: the lines of the event log and its rotated copy.
events_written() { cat "$root$events.1" "$root$events" 2>/dev/null | wc -l; }
wait_events() {
  local want=$1
  for _ in $(seq 300); do
    [ "$(events_written)" -ge "$want" ] && return 0
    sleep 0.1
  done
  fail "the event log holds $(events_written) lines, not $want"
}
append() { inside sh -c "cat >> $audit" < "$1"; }
starts() { cat "$root$diag.1" "$root$diag" 2>/dev/null | grep -c "Daemon started (pid" || true; }
# wait_restarted OLD_PID: the unit is active again with another main process.
wait_restarted() {
  local pid
  for _ in $(seq 100); do
    pid=$(prop $unit MainPID)
    [ "$(prop $unit ActiveState)" = active ] && [ "$pid" != 0 ] && [ "$pid" != "$1" ] && return 0
    sleep 0.1
  done
  fail "$unit did not come back: $(prop $unit ActiveState), main pid $pid"
}
# events_of PARTS: the event logs hold the first PARTS parts' events, once each.
events_of() {
  local want
  want=$(cat "$tmp/burst"/part[1-"$1"].events | wc -l)
  wait_events "$want"
  # Long enough for a repeat written after the last event to show.
  sleep 0.3
  check events "$tmp/burst" "$1" "$root$events.1" "$root$events"
}

ids=(
  "$(printf 'a1%.0s' $(seq 32))"
  "$(printf '0b%.0s' $(seq 32))"
)
python3 "$here/check.py" make-burst --parts 5 "$tmp/burst" "${ids[@]}"

say "booting the host's system in a container"
boot

say "dpkg -i: the maintainer scripts enable and start the units through systemctl"
# The framework's audit log is there before us, and so is the directory
# Debian's node exporter reads metrics files from (its package makes it).
inside install -m 0600 /dev/null $audit
inside install -d -m 0755 /var/lib/prometheus/node-exporter
inside dpkg -i "${inside_debs[@]}"
for u in $unit $sync_unit; do
  [ "$(inside systemctl is-enabled $u)" = enabled ] || fail "$u is not enabled after dpkg -i"
done
[ "$(prop $unit ActiveState)" = active ] || fail "$unit is $(prop $unit ActiveState) after dpkg -i"
[ "$(prop $sync_unit ActiveState)/$(prop $sync_unit Result)" = active/success ] ||
  fail "$sync_unit: $(prop $sync_unit ActiveState)/$(prop $sync_unit Result) after dpkg -i"
first_pid=$(prop $unit MainPID)
for _ in $(seq 100); do [ "$(starts)" = 1 ] && break; sleep 0.1; done
grep -q "Daemon started (pid $first_pid)" "$root$diag" || fail "the daemon's start is not in $diag"

say "the unit's hardening: exposure no higher than before"
# The exposure systemd-analyze gave the unit as shipped before this test.
max_exposure=1.3
inside systemd-analyze security --no-pager $unit > "$tmp/security.txt" 2>&1 || true
exposure=$(sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p" "$tmp/security.txt")
[ -n "$exposure" ] || { cat "$tmp/security.txt" >&2; fail "systemd-analyze security gave no exposure"; }
echo "exposure of $unit: $exposure (at most $max_exposure)"
python3 -c "import sys; sys.exit(float(sys.argv[1]) > float(sys.argv[2]))" "$exposure" "$max_exposure" ||
  { cat "$tmp/security.txt" >&2; fail "the exposure of $unit rose to $exposure"; }

say "the boot sync unit's hardening: exposure at most 2.0"
sync_max_exposure=2.0
inside systemd-analyze security --no-pager $sync_unit > "$tmp/security-sync.txt" 2>&1 || true
sync_exposure=$(sed -n "s/.*Overall exposure level for $sync_unit: \([0-9.]*\).*/\1/p" "$tmp/security-sync.txt")
[ -n "$sync_exposure" ] || { cat "$tmp/security-sync.txt" >&2; fail "systemd-analyze security gave no exposure for $sync_unit"; }
echo "exposure of $sync_unit: $sync_exposure (at most $sync_max_exposure)"
python3 -c "import sys; sys.exit(float(sys.argv[1]) > float(sys.argv[2]))" "$sync_exposure" "$sync_max_exposure" ||
  { cat "$tmp/security-sync.txt" >&2; fail "the exposure of $sync_unit is $sync_exposure"; }

say "the tool writes to the kernel and the store"
inside container-policy-tool write -p "${ids[0]}:2:1:1:1;${ids[1]}:4:0:1:1"
inside container-policy-tool sync
cp "$kernel_table" "$tmp/table.synced"
[ -s "$tmp/table.synced" ] || fail "container-policy-tool sync wrote nothing to the kernel"

say "audit records in, events out, the installed logrotate rule run with -f"
append "$tmp/burst/part1.audit"
# The rule does not rotate an empty log (notifempty): wait for the first events.
for _ in $(seq 200); do [ -s "$root$events" ] && break; sleep 0.05; done
[ -s "$root$events" ] || fail "no event written for the first records"
inside logrotate -f /etc/logrotate.d/vrex-log-converter
[ -f "$root$events.1" ] && [ -f "$root$diag.1" ] || fail "logrotate -f did not rotate the logs"
append "$tmp/burst/part2.audit"
events_of 2
[ "$(prop $unit MainPID)" = "$first_pid" ] || fail "the daemon was restarted by the rotation"
[ -s "$root$events" ] || fail "no event was written to the new event log after the rotation"
# A SIGHUP that finds a write under way reopens the event log before the
# next event instead ("Deferred"); either way both logs are reopened.
grep -qE "Reopened the output log and the diagnostic log|Reopened the output log, as SIGHUP asked" "$root$diag" ||
  fail "the running daemon did not reopen its logs: $(tail -5 "$root$diag")"

say "reboot: the boot sync restores the kernel table, the daemon resumes at its saved position"
# Records arrive up to the moment of shutdown, and while the daemon is down.
append "$tmp/burst/part3.audit"
poweroff
cat "$tmp/burst/part4.audit" >> "$root$audit"

say "the metrics file, written at the stop under the unit's hardening, counts every event written"
prom="$root/var/lib/prometheus/node-exporter/vrex-log-converter.prom"
[ -f "$prom" ] || fail "no metrics file at $prom: $(grep -i metric "$root$diag" | tail -3)"
[ "$(stat -c %a "$prom")" = 644 ] || fail "the metrics file has mode $(stat -c %a "$prom"), not 644"
promtool check metrics < "$prom" || fail "promtool found faults in the metrics file"
counted=$(awk '/^vrex_log_converter_events_written_total\{/ { n += $2 } END { print n + 0 }' "$prom")
written=$(cat "$root$events.1" "$root$events" | wc -l)
echo "events written: $written; counted in the metrics file: $counted"
[ "$counted" = "$written" ] || fail "the metrics file counts $counted events written, the event logs hold $written"
# The kernel's table is empty after a boot.
: > "$kernel_table"
boot
[ "$(prop $sync_unit ActiveState)/$(prop $sync_unit Result)" = active/success ] ||
  fail "$sync_unit at boot: $(prop $sync_unit ActiveState)/$(prop $sync_unit Result)"
cmp "$kernel_table" "$tmp/table.synced" || fail "the boot sync did not restore the kernel table from the store"
inside journalctl -b -u $sync_unit --no-pager -o cat | grep -qx "Successfully synced XML policies to kernel" ||
  fail "$sync_unit did not sync under its hardening: $(inside journalctl -b -u $sync_unit --no-pager -o cat | tail -5)"
[ "$(prop $unit ActiveState)" = active ] || fail "$unit is $(prop $unit ActiveState) after the reboot"
events_of 4
[ "$(starts)" = 2 ] || fail "$(starts) starts of the daemon in its log, not 2"
grep -q "Following $audit from the saved position (offset [1-9]" "$root$diag" ||
  fail "the daemon did not resume at its saved position: $(grep Following "$root$diag")"

say "systemctl kill -s KILL: systemd restarts the daemon, nothing lost or doubled"
pid=$(prop $unit MainPID)
inside systemctl kill -s KILL $unit
append "$tmp/burst/part5.audit"
wait_restarted "$pid"
[ "$(prop $unit NRestarts)" = 1 ] || fail "NRestarts is $(prop $unit NRestarts) after SIGKILL"
events_of 5
[ "$(starts)" = 3 ] || fail "$(starts) starts of the daemon in its log, not 3"

say "upgrade to a higher version while the daemon runs: postinst restarts it"
old_version=$(dpkg-deb -f "$pkgdir"/packages/vrex-container_*.deb Version)
new_version=$old_version+1
dpkg --compare-versions "$new_version" gt "$old_version" || fail "$new_version is not above $old_version"
dpkg-deb -R "$pkgdir"/packages/vrex-container_*.deb "$tmp/repack"
sed -i "s/^Version: .*/Version: $new_version/" "$tmp/repack/DEBIAN/control"
dpkg-deb -Zxz --build "$tmp/repack" "$root/root/packages/vrex-container_upgrade.deb" >/dev/null
pid=$(prop $unit MainPID)
inside dpkg -i /root/packages/vrex-container_upgrade.deb
[ "$(inside dpkg-query -W -f='${Version}' vrex-container)" = "$new_version" ] || fail "the upgrade did not install"
wait_restarted "$pid"
[ "$(starts)" = 4 ] || fail "$(starts) starts of the daemon in its log, not 4: the upgrade did not restart it"
events_of 5

say "who changed what: changes through the tool, the core library and the store library, in the journal"
# A container of its own: the tool writes it twice (the second entry names
# the first record as the one before), then the framework's daemon switches
# it through the core library (which finds the document entry the tool
# wrote: soft mode, netctl 0), which calls the store without a record of
# the store's own; last, another program removes it through the store
# library, which records that itself.
jid=$(printf 'd4%.0s' $(seq 32))
# entries_of: the journal's entries for the container, one JSON object a line.
entries_of() { inside journalctl -o json --no-pager "VREX_CONTAINER_ID=$jid"; }
# status_names_last COUNT COMPONENT: once the journal holds COUNT entries for
# the container, status (table and JSON) says its switches were set when the
# newest of COMPONENT was received, by its login user (by name from
# /etc/passwd), else its SUDO_USER, else its program.
status_names_last() {
  for _ in $(seq 50); do [ "$(entries_of | wc -l)" -ge "$1" ] && break; sleep 0.1; done
  local entry login at by got row
  entry=$(entries_of | jq -c --arg c "$2" 'select(.VREX_COMPONENT == $c)' | tail -1)
  [ -n "$entry" ] || fail "no journal entry of the $2 for $jid"
  at=$(date -u -d "@$(($(jq -r .__REALTIME_TIMESTAMP <<<"$entry") / 1000000))" +%Y-%m-%dT%H:%M:%SZ)
  login=$(jq -r .VREX_LOGIN_UID <<<"$entry")
  if [ "$login" != 4294967295 ]; then
    by=$(awk -F: -v uid="$login" '$3 == uid { print $1; exit }' "$root/etc/passwd")
    by=${by:-uid $login}
  else
    by=$(jq -r '.VREX_SUDO_USER // .VREX_PROGRAM' <<<"$entry")
  fi
  got=$(inside container-policy-tool status --json "$jid" |
        jq -c --arg id "$jid" '.containers[] | select(.id == $id) | [.set_at, .set_by]') || true
  [ "$got" = "$(jq -nc --arg at "$at" --arg by "$by" '[$at, $by]')" ] ||
    fail "status --json after the $2's change says $got, not set at $at by $by"
  row=$(inside container-policy-tool status "$jid" | grep "^$jid ") || true
  case "$row" in *" $at  $by "*) ;; *) fail "status after the $2's change shows \"$row\", not set at $at by $by" ;; esac
  echo "status: $jid set at $at by $by (the $2's change)"
}
inside container-policy-tool write -p "$jid:2:1:1:1" >/dev/null
inside container-policy-tool write -p "$jid:4:1:0:1" >/dev/null
status_names_last 2 tool
reply=$(inside zorva-daemon container_set_status "{'param1': <'$jid'>, 'param2': <2>}")
case "$reply" in *"'code': <0>"*) ;; *) fail "zorva-daemon container_set_status: $reply" ;; esac
status_names_last 3 core
inside python3 -c 'import ctypes, sys; sys.exit(ctypes.CDLL("libvault_store.so").vault_store_remove_policy(sys.argv[1].encode()))' \
  "$jid" >/dev/null || fail "vault_store_remove_policy failed"
for _ in $(seq 50); do [ "$(entries_of | wc -l)" -ge 4 ] && break; sleep 0.1; done
entries_of > "$tmp/journal.json"
jq -c '{VREX_COMPONENT, VREX_CHANGE, VREX_OLD_STATUS, VREX_NEW_STATUS, VREX_NEW_NETCTL, VREX_RESULT, VREX_OUTCOME,
        VREX_CALLER_UID, VREX_PROGRAM: (.VREX_PROGRAM | sub("/usr/bin/python3.*"; "python3"))}' "$tmp/journal.json" \
  > "$tmp/journal.fields"
cat "$tmp/journal.fields"
want='{"VREX_COMPONENT":"tool","VREX_CHANGE":"write","VREX_OLD_STATUS":null,"VREX_NEW_STATUS":"2","VREX_NEW_NETCTL":"1","VREX_RESULT":"0","VREX_OUTCOME":"done","VREX_CALLER_UID":"0","VREX_PROGRAM":"/usr/sbin/container-policy-tool"}
{"VREX_COMPONENT":"tool","VREX_CHANGE":"write","VREX_OLD_STATUS":"2","VREX_NEW_STATUS":"4","VREX_NEW_NETCTL":"0","VREX_RESULT":"0","VREX_OUTCOME":"done","VREX_CALLER_UID":"0","VREX_PROGRAM":"/usr/sbin/container-policy-tool"}
{"VREX_COMPONENT":"core","VREX_CHANGE":"status","VREX_OLD_STATUS":"4","VREX_NEW_STATUS":"2","VREX_NEW_NETCTL":"0","VREX_RESULT":"0","VREX_OUTCOME":"done","VREX_CALLER_UID":"0","VREX_PROGRAM":"/usr/sbin/zorva-daemon"}
{"VREX_COMPONENT":"store","VREX_CHANGE":"remove","VREX_OLD_STATUS":"2","VREX_NEW_STATUS":null,"VREX_NEW_NETCTL":null,"VREX_RESULT":"0","VREX_OUTCOME":"done","VREX_CALLER_UID":"0","VREX_PROGRAM":"python3"}'
[ "$(cat "$tmp/journal.fields")" = "$want" ] ||
  fail "the journal's entries for $jid are not one per change with the fields above (expected: $want)"
jq -e -s --arg id "$jid" 'length == 4 and all(.[]; (.MESSAGE_ID | test("^[0-9a-f]{32}$")) and .PRIORITY == "5"
  and (.VREX_LOGIN_UID | test("^[0-9]+$")) and (.MESSAGE | startswith("container " + $id + ": "))
  and (.MESSAGE | endswith(": ok")))' "$tmp/journal.json" > /dev/null ||
  fail "an entry lacks its message id, priority, login uid, or a message naming the container and the result"
echo "journal: $(jq -r .MESSAGE "$tmp/journal.json" | tail -1)"
# One entry whole (but the journal's own cursor and timestamps), as an
# administrator reads it with journalctl -o json.
echo "journal entry of the core library's change:"
jq -c 'select(.VREX_COMPONENT == "core") | with_entries(select(.key | test("^(__|_SOURCE|_BOOT|_MACHINE|_TRANSPORT|_CAP|_SYSTEMD|_SELINUX|_HOSTNAME|_RUNTIME)") | not))' \
  "$tmp/journal.json"

say "the status timer: its service runs every minute, hardened, and writes the protection as metrics"
status_timer=container-policy-status.timer
status_unit=container-policy-status.service
[ "$(inside systemctl is-enabled $status_timer)" = enabled ] || fail "$status_timer is not enabled"
[ "$(prop $status_timer ActiveState)" = active ] || fail "$status_timer is $(prop $status_timer ActiveState)"
# status_run AFTER: waits (75 s at most: a minute and the timer's accuracy)
# for a run of the status unit that started after monotonic time AFTER (us)
# to end, and sets run_start, run_status and run_result from it.
status_run() {
  local shown state=x end=0
  run_start=0
  for _ in $(seq 150); do
    shown=$(inside systemctl show -p ActiveState -p ExecMainStartTimestampMonotonic \
      -p ExecMainExitTimestampMonotonic -p ExecMainStatus -p Result $status_unit)
    state=$(sed -n 's/^ActiveState=//p' <<<"$shown")
    run_start=$(sed -n 's/^ExecMainStartTimestampMonotonic=//p' <<<"$shown")
    end=$(sed -n 's/^ExecMainExitTimestampMonotonic=//p' <<<"$shown")
    run_status=$(sed -n 's/^ExecMainStatus=//p' <<<"$shown")
    run_result=$(sed -n 's/^Result=//p' <<<"$shown")
    run_start=${run_start:-0} end=${end:-0}
    if [ "$run_start" -gt "$1" ] && [ "$end" -ge "$run_start" ] && [ "$state" != activating ]; then return 0; fi
    sleep 0.5
  done
  fail "no run of $status_unit after ${1} us ended within 75 s (now: $state, started at $run_start us)"
}
status_run 0
first_run=$run_start
status_run "$first_run"
# (systemctl shows this one as a time span; the bus gives the number.)
trigger=$(inside busctl get-property org.freedesktop.systemd1 \
  /org/freedesktop/systemd1/unit/container_2dpolicy_2dstatus_2etimer org.freedesktop.systemd1.Timer \
  LastTriggerUSecMonotonic | sed -n 's/^t //p')
gap=$(( (run_start - first_run) / 1000 ))
echo "$status_unit: runs $gap ms apart, the last triggered $(( (run_start - trigger) / 1000 )) ms before it started, exit $run_status ($run_result)"
[ "$gap" -ge 55000 ] && [ "$gap" -le 70000 ] || fail "$status_unit ran $gap ms after its previous run, not about a minute"
[ "$trigger" -le "$run_start" ] && [ $((run_start - trigger)) -le 5000000 ] ||
  fail "the run of $status_unit at $run_start us was not the timer's (last trigger at $trigger us)"
# 1 (the views disagree) is a run that did its job.
case "$run_status/$run_result" in 0/success | 1/success) ;; *) fail "$status_unit exited $run_status ($run_result)" ;; esac
inside systemd-analyze security --no-pager $status_unit > "$tmp/security-status.txt" 2>&1 || true
status_exposure=$(sed -n "s/.*Overall exposure level for $status_unit: \([0-9.]*\).*/\1/p" "$tmp/security-status.txt")
[ -n "$status_exposure" ] || { cat "$tmp/security-status.txt" >&2; fail "systemd-analyze security gave no exposure for $status_unit"; }
echo "exposure of $status_unit: $status_exposure (at most $max_exposure)"
python3 -c "import sys; sys.exit(float(sys.argv[1]) > float(sys.argv[2]))" "$status_exposure" "$max_exposure" ||
  { cat "$tmp/security-status.txt" >&2; fail "the exposure of $status_unit is $status_exposure"; }
# The file the run wrote: for the collector (0644, valid), each container the
# tool wrote with its mode and switches, and disagreements as the exit said.
# A tool without the status command says so, exits 1 and writes nothing: then
# (only then) the file is not checked, and the summary says so.
status_prom=$root/var/lib/prometheus/node-exporter/vrex-container.prom
[ -f "$status_prom" ] || fail "$status_unit wrote no $status_prom: $(inside journalctl -u $status_unit -n 5 --no-pager)"
[ "$(stat -c %a "$status_prom")" = 644 ] || fail "$status_prom has mode $(stat -c %a "$status_prom"), not 644"
promtool check metrics < "$status_prom" || fail "promtool found faults in $status_prom"
# metric NAME ID [CONTROL]: the value of the sample of NAME for container ID.
metric() {
  awk -v name="$1" -v id="container_id=\"$2\"" -v control="${3:+control=\"$3\"}" \
    'index($0, name "{") == 1 && index($0, id) && (control == "" || index($0, control)) { print $NF }' "$status_prom"
}
got="$(metric vrex_container_protection_mode "${ids[0]}") $(metric vrex_container_protection_mode "${ids[1]}")"
got="$got $(metric vrex_container_control_enabled "${ids[0]}" exectl) $(metric vrex_container_control_enabled "${ids[1]}" exectl)"
[ "$got" = "2 4 1 0" ] || fail "modes and exectl of the containers written in $status_prom: $got, not 2 4 1 0"
disagreements=$(awk '$1 == "vrex_container_policy_disagreements" { print $2 }' "$status_prom")
case "$run_status/$disagreements" in 0/0 | 1/[1-9]*) ;; *) fail "$status_unit exited $run_status with $disagreements disagreements in its file" ;; esac
echo "$status_prom: $(grep -c '^vrex_container_' "$status_prom") samples, $disagreements disagreements"

say "dpkg -r stops the daemon and takes the units; dpkg -P the links; the state stays"
inside dpkg -r vrex-container zorva-scene-test-support libvrexinterpreter1
[ "$(prop $unit ActiveState)" = inactive ] || fail "$unit is $(prop $unit ActiveState) after dpkg -r"
# deb-systemd-helper masks the removed units until the purge.
case "$(prop $unit LoadState)" in not-found | masked) ;; *) fail "$unit is $(prop $unit LoadState) after dpkg -r" ;; esac
! inside pgrep -xf /usr/sbin/vrex-log-converter >/dev/null || fail "a vrex-log-converter process outlived dpkg -r"
for u in $unit $sync_unit $status_timer $status_unit; do
  [ ! -e "$root/usr/lib/systemd/system/$u" ] || fail "dpkg -r left /usr/lib/systemd/system/$u"
done
[ "$(prop $status_timer ActiveState)" = inactive ] || fail "$status_timer is $(prop $status_timer ActiveState) after dpkg -r"
[ ! -e "$status_prom" ] || fail "dpkg -r left $status_prom, which would go on being exported"
inside dpkg -P vrex-container
for u in $unit $sync_unit; do
  [ ! -L "$root/etc/systemd/system/multi-user.target.wants/$u" ] || fail "dpkg -P left the link enabling $u"
done
[ ! -L "$root/etc/systemd/system/timers.target.wants/$status_timer" ] || fail "dpkg -P left the link enabling $status_timer"
for f in /etc/vrex/vrex-log-converter.conf /etc/logrotate.d/vrex-log-converter; do
  [ ! -e "$root$f" ] || fail "$f is still there after dpkg -P"
done
for f in /var/lib/vrex-log-converter/position $events $events.1 $diag /etc/vrex/container/container.xml \
         /etc/zorva-scene/scene/zorva_container.json; do
  [ -s "$root$f" ] || fail "dpkg -P took $f, which the system made at run time"
done
check events "$tmp/burst" 5 "$root$events.1" "$root$events"
poweroff

echo
echo "systemd-host: status metrics file checked"
echo "systemd-host: exposure $exposure ($status_exposure for $status_unit, $sync_exposure for $sync_unit), $(events_written) events written, $boots boots, $(elapsed "$started") s in all"
echo "systemd-host: all checks passed"

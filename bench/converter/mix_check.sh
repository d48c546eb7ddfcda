#!/usr/bin/env bash
# Checks that the realistic mix holds what the converter benchmark says it
# does, read by the converter itself: the same bytes for the same seed,
# other bytes for another; every control, both statuses, names the kernel
# hex-encodes and names with commas and "key=" text, both spellings of a
# connection, dozens of containers, storms of repeats, and host records
# that grep counts and the converter does not.
#
#   mix_check.sh MIXGEN CONVERTER      (inside the test sandbox)
set -euo pipefail
gen=$1 conv=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

"$gen" "$dir/a.log" 100000 --seed 3 2>/dev/null
"$gen" "$dir/b.log" 100000 --seed 3 2>/dev/null
"$gen" "$dir/c.log" 100000 --seed 4 2>/dev/null
cmp -s "$dir/a.log" "$dir/b.log" || fail "the same seed gave other bytes"
! cmp -s "$dir/a.log" "$dir/c.log" || fail "another seed gave the same bytes"
[ "$(wc -l < "$dir/a.log")" = 100000 ] || fail "not 100000 lines"

summary=$(TZ=UTC "$conv" --convert "$dir/a.log" --output "$dir/events.json" --format json 2>&1 | tail -n 1)
echo "$summary"
duplicates=$(echo "$summary" | sed -n 's/.* \([0-9]*\) duplicates.*/\1/p')
[ "${duplicates:-0}" -gt 5000 ] || fail "few repeats: ${duplicates:-none}"

# What the events hold, in one pass.
facts=$(jq -c -s 'map(select(.record == "event")) | {
  events: (map(.event) | unique), statuses: (map(.status) | unique),
  containers: (map(.container_id) | unique | length),
  paths: (map(.path) | unique),
  ipv6: (map(select(.remote_addr != null and (.remote_addr | contains(":")))) | length),
  ipv4: (map(select(.remote_addr != null and (.remote_addr | contains(".")))) | length) }' "$dir/events.json")
fact() { echo "$facts" | jq -c "$1"; }
[ "$(fact .events)" = '["exectl","filectl","netctl"]' ] || fail "controls: $(fact .events)"
[ "$(fact .statuses)" = '["enforcing","permissive"]' ] || fail "statuses: $(fact .statuses)"
[ "$(fact .containers)" -ge 30 ] || fail "containers: $(fact .containers)"
for path in '/srv/www/My Documents/report 2026.pdf' '/tmp/"quoted" name' '/tmp/x,status=permissive,Event=netctl'; do
  [ "$(echo "$facts" | jq --arg p "$path" '.paths | index($p) != null')" = true ] || fail "no event of the path $path"
done
[ "$(fact .ipv6)" -gt 0 ] && [ "$(fact .ipv4)" -gt 0 ] || fail "connections: $(fact .ipv4) IPv4, $(fact .ipv6) IPv6"
# The host's own records: about half the lines, some of them holding the
# text grep looks for.
host=$(grep -c -v -e '^type=VREX_AVC .*container_id=' -e '^type=VREX_NETCTL ' "$dir/a.log" || true)
[ "$host" -gt 40000 ] && [ "$host" -lt 60000 ] || fail "host records: $host of 100000"
grep -q '^type=EXECVE .*"container_id="' "$dir/a.log" || fail "no host record holding container_id="
echo "ok"

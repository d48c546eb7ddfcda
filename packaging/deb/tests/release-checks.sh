#!/usr/bin/env bash
# What a release must pass before it leaves us, in two parts:
#
#   release-checks.sh man SOURCE_DIR
#       every manual page under packaging/ is clean for "mandoc -T lint -W style"
#   release-checks.sh packages PACKAGE_DIR
#       the two Debian packages in PACKAGE_DIR: lintian finds no error and no
#       warning; every ELF file they ship is in the table below and passes
#       hardening-check, and its own functions start with endbr64; every unit
#       they ship has an exposure of at most 2.0 for "systemd-analyze security"
#
# Exits 1 with each fault found, 0 when there is none; 77 (skipped) when a
# checker is not installed and CI does not require it.
set -euo pipefail
export LC_ALL=C

faults=0
fault() { echo "release-checks: FAIL: $*" >&2; faults=$((faults + 1)); }
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    echo "release-checks: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    if [ "${CI:-}" = true ] || [ "${VREX_REQUIRE_SANDBOX:-0}" = 1 ]; then exit 1; fi
    exit 77
  done
}

# Every ELF file the packages ship, and the checks hardening-check is told to
# skip for it. All are built with the same flags.
#   --nocfprotection: hardening-check looks for the IBT/SHSTK property note,
#     which the linker leaves out because Debian's start files (Scrt1.o,
#     crti.o) carry none; forcing it (-z ibt -z shstk) would claim what those
#     files were not built for. check_cf looks at the code instead.
#   --nofortify (the plug-in): a false "only unprotected functions found":
#     built with -D_FORTIFY_SOURCE=2, but none of its calls has a size the
#     compiler knows, so none became a checked call.
hardened_elfs=(
  "usr/sbin/vrex-log-converter|--nocfprotection"
  "usr/sbin/container-policy-tool|--nocfprotection"
  "usr/lib/*/libvault_store.so|--nocfprotection"
  "usr/lib/*/libzorva_scene_container.so.*.*.*|--nocfprotection"
  "usr/lib/*/libzorva_scene_container_plugin.so.*.*.*|--nocfprotection --nofortify"
)

# Units and the highest exposure "systemd-analyze security" may give each.
max_exposure=2.0

check_man() {
  need mandoc
  local src=$1 page out pages=0
  for page in "$src"/packaging/*/*.[1-8]; do
    pages=$((pages + 1))
    out=$(mandoc -T lint -W style "$page" 2>&1) || true
    [ -z "$out" ] || fault "mandoc -T lint -W style ${page#"$src"/}:"$'\n'"$out"
  done
  [ "$pages" -gt 0 ] || fault "no manual page under $src/packaging"
  echo "release-checks: $pages manual pages checked"
}

# starts_with_endbr ELF ADDRESS: the instruction at ADDRESS (hex) is endbr64.
starts_with_endbr() {
  objdump -d --start-address="0x$2" --stop-address=$((0x$2 + 4)) "$1" | grep -q 'endbr64'
}

# check_cf ELF: -fcf-protection put endbr64 at the start of the ELF's own
# functions: every exported function of a library, and main of a program
# (the address _start hands to __libc_start_main).
check_cf() {
  local elf=$1 name=${1##*/} funcs=0 bad=0 addr entry main
  if [ "$(readelf -h "$elf" | awk '/Type:/ {print $2}')" = DYN ] && readelf -d "$elf" | grep -q '(SONAME)'; then
    while read -r addr; do
      funcs=$((funcs + 1))
      starts_with_endbr "$elf" "$addr" || bad=$((bad + 1))
    done < <(objdump -T "$elf" | awk '$3 == "DF" && $4 == ".text" { print $1 }')
    [ "$funcs" -gt 0 ] || { fault "$name exports no function"; return; }
    [ "$bad" = 0 ] || fault "$bad of the $funcs exported functions of $name do not start with endbr64 (no -fcf-protection)"
  else
    entry=$(readelf -h "$elf" | awk '/Entry point address/ { sub(/^0x/, "", $4); print $4 }')
    main=$(objdump -d --start-address="0x$entry" --stop-address=$((0x$entry + 64)) "$elf" |
      awk '/lea .*,%rdi/ && /#/ { print $NF == ">" ? $(NF-1) : $0; exit }' | grep -o '# [0-9a-f]*' | cut -c3-)
    [ -n "$main" ] || { fault "$name: main not found from _start"; return; }
    starts_with_endbr "$elf" "$main" || fault "main of $name does not start with endbr64 (no -fcf-protection)"
    funcs=1
  fi
  echo "release-checks: $name: $funcs function entries start with endbr64"
}

check_packages() {
  need lintian hardening-check dpkg-deb objdump readelf systemd-analyze
  local dir=$1 deb root elf pattern found name unit out exposure
  local debs=("$dir"/vrex-container_*.deb "$dir"/vrex-container-dev_*.deb)
  for deb in "${debs[@]}"; do [ -f "$deb" ] || { fault "no package $deb"; return; }; done
  root=$(mktemp -d)
  trap 'rm -rf "$root"' RETURN
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done

  # lintian: no error, no warning (overrides are shipped in the package).
  out=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1) || true
  echo "$out" | sed 's/^/lintian: /'
  if echo "$out" | grep -qE '^[EW]: '; then fault "lintian reports errors or warnings (above)"; fi

  # hardening-check and endbr64 for every ELF, and no ELF outside the table.
  declare -A listed=()
  local entry skips
  for entry in "${hardened_elfs[@]}"; do
    pattern=${entry%%|*}
    skips=${entry#*|}
    found=0
    for elf in "$root"/$pattern; do
      [ -f "$elf" ] && [ ! -L "$elf" ] || continue
      found=1
      name=${elf#"$root"/}
      listed[$name]=1
      # shellcheck disable=SC2086
      out=$(hardening-check $skips "$elf" 2>&1) || fault "hardening-check $skips $name:"$'\n'"$out"
      echo "$out" | sed 's/^/hardening-check: /'
      check_cf "$elf"
    done
    [ "$found" = 1 ] || fault "the packages ship no $pattern"
  done
  while IFS= read -r -d '' elf; do
    [ "$(head -c 4 "$elf" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    name=${elf#"$root"/}
    [ -n "${listed[$name]:-}" ] || fault "$name is an ELF file the table of release-checks.sh does not check"
  done < <(find "$root" -type f -print0)

  # Every unit's exposure, as systemd-analyze scores the unit file.
  found=0
  for unit in "$root"/usr/lib/systemd/system/*.service "$root"/lib/systemd/system/*.service; do
    [ -f "$unit" ] || continue
    found=$((found + 1))
    out=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) || true
    exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
    if [ -z "$exposure" ]; then
      fault "systemd-analyze gave no exposure for ${unit##*/}:"$'\n'"$out"
      continue
    fi
    echo "release-checks: exposure of ${unit##*/}: $exposure (at most $max_exposure)"
    awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
      fault "${unit##*/} has exposure $exposure, above $max_exposure:"$'\n'"$(grep '✗' <<<"$out")"
  done
  [ "$found" -gt 0 ] || fault "the packages ship no service unit"
}

case "${1:-}" in
  man) [ $# -eq 2 ] || { echo "usage: release-checks.sh man SOURCE_DIR" >&2; exit 2; }; check_man "$2" ;;
  packages) [ $# -eq 2 ] || { echo "usage: release-checks.sh packages PACKAGE_DIR" >&2; exit 2; }; check_packages "$2" ;;
  *) echo "usage: release-checks.sh man SOURCE_DIR | packages PACKAGE_DIR" >&2; exit 2 ;;
esac
[ "$faults" = 0 ] || { echo "release-checks: $faults faults" >&2; exit 1; }
echo "release-checks: $1: all checks passed"

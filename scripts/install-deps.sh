#!/usr/bin/env bash
# Installs what the build needs from Debian's archive. Safe to run again.
#
#   install-deps.sh          everything: the build, the tests, the benchmarks,
#                            the fuzz targets and the Debian packages
#   install-deps.sh --demo   only what scripts/demo.sh builds and runs
#
# Programs the tests run but a host must not (rsyslog) are installed with
# service starts refused, so that none of their services starts on a host
# that runs systemd; the tests run their own instances.
set -euo pipefail

mode=all
case "${1:-}" in
  "") ;;
  --demo) mode=demo ;;
  *) echo "usage: install-deps.sh [--demo]" >&2; exit 2 ;;
esac

# A build without tests, and the demonstration (its steps run python3; the
# sandbox runs unshare and mount).
demo_packages=(
  build-essential cmake ninja-build pkg-config
  libglib2.0-dev nlohmann-json3-dev libsimdjson-dev
  # The event log's seal (libcrypto) and the verifier's compressed logs (zlib).
  libssl-dev zlib1g-dev
  # The container runtime client speaks HTTP over the runtime's unix socket.
  libcurl4-openssl-dev
  # Each change of protection is one entry of the system journal (sd_journal_send).
  libsystemd-dev
  python3 grep coreutils util-linux mount
)
# The tests, the benchmarks and the fuzz targets.
build_test_packages=(
  gawk procps
  clang clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # cpack -G DEB: dpkg-shlibdeps computes Depends, file finds the programs.
  dpkg-dev file
  # The release checks: lintian on the packages, hardening-check (devscripts)
  # on the programs and libraries they ship, mandoc on the manual pages.
  lintian devscripts mandoc
  # The whole-system scenario and the shipper test rotate logs with the installed rule.
  logrotate
  # The daemon's restart tests mount one ext4 image on two loop devices.
  e2fsprogs
  # The converter's JSON test reads its lines with jq; the dashboard's test
  # asks Prometheus's HTTP API with curl.
  jq curl
  # The report's page is opened headless: its screenshot and its text.
  chromium
  # A check of the runtime client by hand against a real runtime: podman's
  # API service, with runc, and a busybox image made by podman import.
  podman runc busybox-static catatonit
)
# Programs with services of their own, run by the tests as private instances.
service_packages=(
  # The shipper test and the storm benchmark.
  rsyslog
  # The shipper test: RELP over TLS (omrelp and imrelp; librelp carries the
  # TLS) and the certificates it makes for collector and shipper (openssl).
  rsyslog-relp openssl
  # systemd-nspawn: the systemd test boots the host's own system in a container.
  systemd-container
  # The converter's metrics test: promtool (prometheus) and the node
  # exporter's textfile collector; the alert rules' test and the systemd
  # test's checks of the metrics files: promtool; the dashboard's test runs
  # Prometheus itself.
  prometheus prometheus-node-exporter
)

packages=("${demo_packages[@]}")
if [ "$mode" = all ]; then
  packages+=("${build_test_packages[@]}" "${service_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo

# invoke-rc.d asks /usr/sbin/policy-rc.d whether a package's service may
# start; 101 says no. One is put in place for the installation and taken
# away after, unless the machine already had one (a container image's).
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ "$mode" = all ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# install-deps.sh: no service starts while test programs are installed.\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 0755 "$policy"
  own_policy=1
  trap '$SUDO rm -f "$policy"' EXIT
fi

echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# A unit a package enabled would still start at the next boot: disable the
# units of the test-only packages installed just now (systemctl does that
# without a running systemd); one that was there before is the host's own.
for p in "${missing[@]}"; do
  case "$p" in
    rsyslog) $SUDO systemctl disable rsyslog.service >/dev/null 2>&1 || true ;;
    prometheus) $SUDO systemctl disable prometheus.service >/dev/null 2>&1 || true ;;
    prometheus-node-exporter)
      $SUDO systemctl disable prometheus-node-exporter.service >/dev/null 2>&1 || true ;;
    podman)
      $SUDO systemctl disable podman.socket podman.service podman-auto-update.timer podman-restart.service \
        >/dev/null 2>&1 || true ;;
  esac
done
[ "$own_policy" = 0 ] || { $SUDO rm -f "$policy"; trap - EXIT; }

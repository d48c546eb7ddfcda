#!/usr/bin/env bash
# The shipped alert rules as Prometheus reads them: "promtool check rules",
# then the unit tests beside this script with "promtool test rules".
#   check-rules.sh RULE_FILE TEST_FILE...
# 77 (skipped) only when promtool is not installed.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: check-rules.sh RULE_FILE TEST_FILE..." >&2; exit 2; }
command -v promtool >/dev/null ||
  { echo "promtool is not installed (scripts/install-deps.sh installs it: package prometheus)"; exit 77; }
rules=$1
shift
promtool check rules "$rules"
promtool test rules "$@"

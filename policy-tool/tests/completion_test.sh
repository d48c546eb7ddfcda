#!/usr/bin/env bash
# The bash completions of container-policy-tool and vrex-log-converter: each
# script sourced, a table of command lines (COMP_WORDS and COMP_CWORD set as
# bash sets them, '=' a word of its own) and the replies expected.
#
#   completion_test.sh TOOL_COMPLETION CONVERTER_COMPLETION
set -uo pipefail
# shellcheck source=/dev/null
source "$1" && source "$2" || { echo "cannot source $1 and $2" >&2; exit 1; }
for registered in "_container_policy_tool container-policy-tool" "_vrex_log_converter vrex-log-converter"; do
  [ "$(complete -p "${registered#* }")" = "complete -F $registered" ] ||
    { echo "no completion registered: $registered" >&2; exit 1; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
touch "my file.conf" "my other.log" plain.txt
ida=$(printf 'a%.0s' {1..64})
idb=$(printf 'b%.0s' {1..64})
# The tool's list, as the completion runs it; list_fails stands for a user
# who may not read the store.
list_fails=0
container-policy-tool() {
  [ "$1" = list ] || return 2
  printf '%-64s  %s\n' ID GLOBAL "$ida" ON "$idb" SOFTMODE
  [ "$list_fails" = 0 ]
}

failures=0
# check FUNCTION PROGRAM 'EXPECTED|REPLIES' WORD... : the last word is the one completed.
check() {
  local fn=$1 prog=$2 want=$3
  shift 3
  COMP_WORDS=("$prog" "$@")
  COMP_CWORD=$(($# ))
  COMPREPLY=()
  "$fn" "$prog" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  local got
  got=$(printf '%s|' "${COMPREPLY[@]}")
  got=${got%|}
  if [ "$got" != "$want" ]; then
    echo "FAIL: $prog $*: got '$got', want '$want'" >&2
    failures=$((failures + 1))
  fi
}
tool() { check _container_policy_tool container-policy-tool "$@"; }
conv() { check _vrex_log_converter vrex-log-converter "$@"; }

tool 'status|sync' s
tool '--wait|--runtime-socket|--help|--version' --
tool 'list' --wait 5 --runtime-socket /run/x.sock l
tool '' --wait ''
tool 'clear' --wait = 5 cl
tool 'clear' --wait=5 cl
tool 'my file.conf|my other.log' --runtime-socket my
tool 'my file.conf' --runtime-socket = 'my f'
tool '--json|--metrics|--help' status --
tool 'my file.conf' status --metrics 'my f'
tool "$ida|$idb" status ''
tool "$idb" --wait 5 remove b
tool "$ida" remove "$idb" a
tool '--no-xml' write -p x --n
tool '' write -p ''
tool '--json' list --j
tool '--version' read --v
list_fails=1
tool '' remove ''
list_fails=0

conv '--convert|--check-config|--container|--config' --c
conv 'my file.conf' --config 'my f'
conv 'my file.conf' --convert = my\ f
conv 'line|json' --convert in.log --format ''
conv 'text|json|html' --report --format ''
conv '1|2' --report --threads ''
conv 'my file.conf|my other.log' --verify my
conv 'plain.txt' --report --since 2026-12-01 p
conv '' --since ''
conv '--verify|--version' --check-config --v

if [ "$failures" -ne 0 ]; then
  echo "$failures completions differ" >&2
  exit 1
fi
echo "completions: all as expected"

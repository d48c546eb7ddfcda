#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test:
#   1. the release build (g++, -Werror), which also compiles the benchmarks,
#      and its tests but those that need the sandbox, then the same tests
#      three times on a machine kept busy (scripts/busy-tests.sh);
#   2. the clang build with libFuzzer, replaying every fuzz target's seeds;
#   3. the debug build with AddressSanitizer and UndefinedBehaviorSanitizer,
#      running the whole test suite, end-to-end sandbox tests included, and
#      the whole-system scenario (release_scenario_test): the Debian packages
#      built without tests, installed with dpkg in the sandbox and driven;
#      and the same packages under a real systemd (systemd_host_test, run
#      alone): the host's system booted in a container on an overlay of /.
# Under CI (CI=true) a sandbox test, or a container that cannot boot, fails
# instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's start and the time since the first, so a slow stage shows in
# CI's log (the last lines stay the test runner's own).
began=$(date +%s)
stage() { echo "== stage: $1 (at $(date -u +%H:%M:%S), $(($(date +%s) - began)) s in)"; }

stage "dependencies"
scripts/install-deps.sh
if [ "${CI:-}" = true ]; then export VREX_REQUIRE_SANDBOX=1; fi
jobs=$(nproc)

stage "release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
# The release build's own tests: all but those that need the sandbox, the
# packages or a booted system, which the debug build runs.
stage "release tests"
ctest --preset release -LE "sandbox|scenario|systemd" -j "$jobs"
# The same tests three times more with every processor kept busy: none may
# depend on an idle machine.
stage "release tests on a busy machine"
scripts/busy-tests.sh 3

stage "clang build"
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"
stage "fuzz seed replay"
ctest --preset clang -L fuzz -j "$jobs"

stage "debug build"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
stage "debug tests (sandbox, scenario, systemd)"
ctest --preset debug -j "$jobs"

#!/usr/bin/env bash
# Installs the demonstration's dependencies, builds the programs, libraries
# and the few test-support programs the demonstration runs (no tests, fuzz
# targets or benchmarks: the "demo" preset), installs them into the test
# sandbox (a private mount namespace: nothing on the host changes) and runs
# the demonstration steps of scripts/demo.d in order.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --demo
cmake --preset demo >/dev/null
# "all" is the installed files and the scene driver and plug-in host; the
# plugin manager stand-in is built only when named.
cmake --build --preset demo -j "$(nproc)" --target all zorva_scene_pluginmgr_standin
exec testing/sandbox/vrex-sandbox -- scripts/demo-in-sandbox.sh "$PWD/build/demo"

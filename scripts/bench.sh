#!/usr/bin/env bash
# Builds the release and runs every benchmark, each beside its reference in
# the same run (absolute times on a shared machine vary; the ratios matter).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
b=build/release/bench

echo "== store: 10,000 records (load against a plain read of the file)"
"$b/store/store_bench"
echo
echo "== container-policy-tool: write -p, list and read on a 10,000-record store and document against the same work in python3"
"$b/tool/tool_write_bench"
echo
echo "== core library: set and get status on 1,000 containers against python3 json"
"$b/core/bench_scene_status" 50
echo
echo "== core library: add one path to lists of 1,000, 10,000 and 100,000 paths against python3 json, plain and saved durably"
"$b/core/bench_scene_rules"
echo
echo "== core library: the document reader against the reference reader it replaced"
"$b/core/bench_document_reader"
echo
echo "== plug-in: get status (decode, call a core stand-in, encode) against g_variant_parse plus g_variant_print"
"$b/plugin/plugin_bench"
echo
echo "== converter: 4 million audit lines against grep and awk, and the realistic mix against grep"
bash bench/converter/run.sh build/release
echo
echo "== --report of a 1 GiB JSON event log and of the realistic mix's event logs against grep"
bash bench/report/run.sh build/release
echo
echo "== daemon: the seal on beside it off, over the converter benchmark's audit log"
"$b/converter/seal_bench" "${VREX_BENCH_DATA:-$b/converter/audit-4M.log}" 5 "$b/converter"
echo
echo "== --verify --key of a sealed 1 GiB JSON event log against sha256sum"
bash bench/verify/run.sh build/release
echo
echo "== daemon: the crash replay of 100,000 JSON events, and the JSON reader over 256 MiB of event log"
"$b/converter/replay_bench" 256 "$b/converter"
echo
echo "== daemon: append-to-event latency and idle cost"
"$b/follower/follower_latency_bench"
echo
echo "== daemon: resident memory under hostile audit records"
"$b/hostile/hostile_memory_bench"
echo
echo "== daemon: a million audit records at once against rsyslog imfile with a plain filter"
bash bench/storm/run.sh build/release

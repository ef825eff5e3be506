#!/usr/bin/env bash
# Builds and runs the benchmarks. They report figures beside baselines measured in the same
# run; they fail nothing. A throwaway PostgreSQL server is started for the psql comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel 2 --target bench_datapacket bench_pagewriter bench_channel bench_requester bench_serving bench_call bench_keyed bench_paging bench_witness remotesql >/dev/null
source scripts/pg-test-cluster.sh
pg_test_cluster_start || echo "bench: no PostgreSQL server; the psql comparison is skipped"
trap pg_test_cluster_stop EXIT

echo "== data packets =="
taskset -c 0 build/bench/bench_datapacket  # latency figures on one CPU, baselines too
echo
echo "== exec's writer of paged results =="
taskset -c 0 build/bench/bench_pagewriter
echo
echo "== channel =="
taskset -c 0 build/bench/bench_channel "$PWD/build"
echo; echo "== calls =="; build/bench/bench_call "$PWD/build"
echo
echo "== exec, whole process =="
bash bench/exec.sh build
echo
echo "== the processes of one machine, and its port changing hands =="
bash bench/machine.sh build
bash bench/takeover.sh build
echo
echo "== 1,000 inserts as one transaction =="
bash bench/batch.sh build
echo
echo "== a result of 1,000,000 rows, whole process and memory =="
bash bench/paging.sh build
echo
echo "== pages per second against raw UDP (loopback) =="
build/bench/bench_paging "$PWD/build"
echo
echo "== a witness answer beside results read slowly =="
taskset -c 0 build/bench/bench_witness "$PWD/build"
echo
echo "== serving under attack =="
taskset -c 0 build/bench/bench_serving "$PWD/build"
echo
echo "== keyed against unkeyed =="
taskset -c 0 build/bench/bench_keyed "$PWD/build"
echo
echo "== network =="
bash bench/network.sh build

#!/usr/bin/env bash
# A script of 1,000 inserts run as one transaction (`exec -1`, one batch) against the same
# script run statement by statement (each its own transaction), on the sample's SQLite file;
# and, when REMOTESQL_TEST_PG names a PostgreSQL server (bench/run.sh starts a throwaway one),
# the batch through a serve of that server against `psql -1 -f` on it. Whole processes,
# alternating runs, medians and ratios. Figures only; nothing fails.
# Usage: bench/batch.sh [BUILD_DIR [RUNS]]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-7}
remotesql=$PWD/$build/cli/remotesql
tmp=$(mktemp -d)
net=127.79.$(( RANDOM % 250 + 1 ))
a=$net.1 b=$net.2 c=$net.3
bench=batch
source bench/serving.sh
serve B "$b" --timeout 60000 || exit 0
[ -n "$pg" ] && { serve C "$c" --timeout 60000 --alias pgbench || pg=""; }
export REMOTESQL_RUNTIME_DIR=$tmp/runA REMOTESQL_BIND=$a REMOTESQL_PORT=$port REMOTESQL_TIMEOUT=60000

script=$tmp/inserts.sql
for i in $(seq 1000); do echo "insert into bench_batch (a, b) values ($i, 'row $i');"; done >"$script"
"$remotesql" exec "$b" "create table if not exists bench_batch (a integer, b text)" >/dev/null

pin=()
name_width=44
source bench/compare.sh
printf "%-44s %11s %11s %8s\n" "1,000 inserts, whole process, median of $runs" "this" "baseline" "ratio"
compare "SQLite: one transaction / one by one" -- "$remotesql" exec -1 "$b" -f "$script" \
  -- "$remotesql" exec "$b" -f "$script"
if [ -n "$pg" ]; then
  psql -q "$pg" -c "create table if not exists bench_batch (a integer, b text)" >/dev/null 2>&1
  compare "PostgreSQL: one transaction / one by one" -- "$remotesql" exec -1 "$c" -f "$script" \
    -- "$remotesql" exec "$c" -f "$script"
  compare "PostgreSQL: one transaction / psql -1 -f" -- "$remotesql" exec -1 "$c" -f "$script" \
    -- psql -q -1 "$pg" -f "$script"
  psql -q "$pg" -c "drop table if exists bench_batch" >/dev/null 2>&1
else
  echo "psql -1 -f: skipped (no PostgreSQL server in REMOTESQL_TEST_PG)"
fi

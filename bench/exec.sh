#!/usr/bin/env bash
# The whole `remotesql exec` process against the same rows read locally, in one run:
#   remotesql --version           against a program that only constructs a QCoreApplication
#                                 (built here with the same compiler), and against
#                                 remotesql-full --version (every library linked)
#   select 1                      against sqlite3 :memory: "select 1"
#   select * from orders (csv)    against sqlite3 -csv on the served file
#   select * from orders (table)  against sqlite3 -column on the served file
# and against psql -c on a PostgreSQL server holding the sample when REMOTESQL_TEST_PG names
# one (bench/run.sh starts a throwaway one). Runs alternate, pinned to one CPU, and the median
# of each is printed with the ratio. Figures only; nothing fails.
# Usage: bench/exec.sh [BUILD_DIR [RUNS]]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-31}
remotesql=$PWD/$build/cli/remotesql
command -v sqlite3 >/dev/null || { echo "exec bench: skipped (no sqlite3)"; exit 0; }
tmp=$(mktemp -d)
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
port=$(( 40000 + RANDOM % 20000 ))
a=127.77.$(( RANDOM % 250 + 1 )).1
b=127.77.$(( RANDOM % 250 + 1 )).2
export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config REMOTESQL_ALIASES=$tmp/aliases.ini
REMOTESQL_RUNTIME_DIR=$tmp/runB "$remotesql" serve --quiet --bind "$b" --port "$port" >"$tmp/serve.log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q "serving on" "$tmp/serve.log" && break; sleep 0.05; done
grep -q "serving on" "$tmp/serve.log" || { echo "exec bench: the server did not start"; cat "$tmp/serve.log"; exit 0; }
db=$XDG_DATA_HOME/remotesql/dbdemos.sqlite
export REMOTESQL_RUNTIME_DIR=$tmp/runA REMOTESQL_BIND=$a REMOTESQL_PORT=$port

# Latency figures: every run, and its baseline, on one CPU.
pin=(taskset -c 0)
source bench/compare.sh

printf "%-34s %11s %11s %8s\n" "whole process, median of $runs" "remotesql" "baseline" "ratio"
# The floor of any Qt program: a QCoreApplication constructed, its version printed.
if printf '%s\n' '#include <QCoreApplication>' '#include <cstdio>' \
     'int main(int c, char** v) { QCoreApplication app(c, v); std::puts(qVersion()); }' >"$tmp/qcore.cpp" &&
   g++ -O2 -fPIC -std=c++20 "$tmp/qcore.cpp" -o "$tmp/qcore" $(pkg-config --cflags --libs Qt6Core) 2>"$tmp/qcore.log"; then
  compare "--version / QCoreApplication only" -- "$remotesql" --version -- "$tmp/qcore"
else
  echo "exec bench: no QCoreApplication program built: $(head -n 3 "$tmp/qcore.log")"
fi
compare "--version / remotesql-full" -- "$remotesql" --version -- "$remotesql-full" --version
compare "select 1 / sqlite3 :memory:" -- "$remotesql" exec "$b" "select 1" -- sqlite3 :memory: "select 1"
compare "orders csv / sqlite3 -csv" -- "$remotesql" exec --format csv "$b" "select * from orders" \
  -- sqlite3 -csv -header "$db" "select * from orders"
compare "orders table / sqlite3 -column" -- "$remotesql" exec "$b" "select * from orders" \
  -- sqlite3 -column -header "$db" "select * from orders"
if [ -n "${REMOTESQL_TEST_PG:-}" ] && command -v psql >/dev/null; then
  "$remotesql" sample --postgres | psql -q "$REMOTESQL_TEST_PG" >/dev/null 2>&1
  compare "orders table / psql -c" -- "$remotesql" exec "$b" "select * from orders" \
    -- psql "$REMOTESQL_TEST_PG" -c "select * from orders"
  compare "select 1 / psql -c" -- "$remotesql" exec "$b" "select 1" -- psql "$REMOTESQL_TEST_PG" -c "select 1"
else
  echo "psql -c: skipped (no PostgreSQL server in REMOTESQL_TEST_PG)"
fi

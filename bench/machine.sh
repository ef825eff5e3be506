#!/usr/bin/env bash
# Statements per second from the processes of one machine against another machine's serve:
#   1 process alone; 8 processes of a machine with no serve of its own (the first to start
#   holds the machine's port and takes the answers of all eight; it ends first, so the port
#   changes hands midway); the same 8 beside a standing serve on their machine.
# Each process runs a script of N `select 1 as v;` (default 2000). Every statement must be
# answered: a run that lost any says so. Beside them, when REMOTESQL_TEST_PG names a PostgreSQL
# server (bench/run.sh starts a throwaway one), pgbench's select-only run with 8 clients on 2
# threads, prepared, the same number of transactions per client: PostgreSQL's own rate for
# small statements on this machine. Figures only; nothing fails.
# Usage: bench/machine.sh [BUILD_DIR [N]]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-2000}
case $build in /*) ;; *) build=$PWD/$build ;; esac
remotesql=$build/cli/remotesql
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
port=$(( 40000 + RANDOM % 20000 ))
a=127.78.$(( RANDOM % 250 + 1 )).1
b=127.78.$(( RANDOM % 250 + 1 )).2
export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config REMOTESQL_ALIASES=$tmp/aliases.ini
REMOTESQL_RUNTIME_DIR=$tmp/runA "$remotesql" serve --quiet --bind "$a" --port "$port" >"$tmp/serveA.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "serving on" "$tmp/serveA.log" && break; sleep 0.05; done
grep -q "serving on" "$tmp/serveA.log" || { echo "machine bench: the server did not start"; cat "$tmp/serveA.log"; exit 0; }
for _ in $(seq "$n"); do echo "select 1 as v;"; done >"$tmp/script.sql"
short=$(( n / 8 ))
head -n "$short" "$tmp/script.sql" >"$tmp/short.sql"

# Runs `count` processes of machine B at once (the first with `first_script`), prints the rate.
run() { # label count first_script
  local label=$1 count=$2 first=$3 start end total=0 expected=0 lost="" execs=()
  start=$(date +%s.%N)
  for i in $(seq "$count"); do
    local script=$tmp/script.sql
    [ "$i" -eq 1 ] && script=$first
    REMOTESQL_RUNTIME_DIR=$tmp/runB "$remotesql" exec --bind "$b" --port "$port" --timeout 5000 \
      --format csv -t "$a" -f "$script" >"$tmp/out$i" 2>"$tmp/err$i" &
    execs+=($!)
    [ "$i" -eq 1 ] && [ "$count" -gt 1 ] && sleep 0.2 # the first holds the port
  done
  wait "${execs[@]}" 2>/dev/null
  end=$(date +%s.%N)
  for i in $(seq "$count"); do
    total=$(( total + $(grep -c . "$tmp/out$i") ))
    [ -s "$tmp/err$i" ] && lost="$lost p$i: $(head -1 "$tmp/err$i")"
  done
  expected=$(( n * (count - 1) + $(grep -c . "$first") ))
  printf "%-46s %7d of %7d answered in %6.2f s: %6.0f statements/s%s\n" "$label" "$total" "$expected" \
    "$(echo "$end - $start" | bc)" "$(echo "$total / ($end - $start)" | bc -l)" "${lost:+ (LOST:$lost)}"
}
run "1 process alone" 1 "$tmp/script.sql"
run "8 processes, no serve on their machine" 8 "$tmp/short.sql"
REMOTESQL_RUNTIME_DIR=$tmp/runB "$remotesql" serve --quiet --bind "$b" --port "$port" >"$tmp/serveB.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "serving on" "$tmp/serveB.log" && break; sleep 0.05; done
run "8 processes beside a standing serve" 8 "$tmp/script.sql"

# PostgreSQL's own rate for small statements: 8 clients of 2 threads, each n transactions.
pgbench=$(ls -d /usr/lib/postgresql/*/bin/pgbench 2>/dev/null | sort -V | tail -n 1)
if [ -n "${REMOTESQL_TEST_PG:-}" ] && [ -n "$pgbench" ]; then
  setting() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" <<<"$REMOTESQL_TEST_PG"; }
  pgargs=(-h "$(setting host)" -p "$(setting port)" -U "$(setting user)" "$(setting dbname)")
  if "$pgbench" -q -i -s 1 "${pgargs[@]}" >"$tmp/pgbench-init.log" 2>&1; then
    echo 'select 1 as v;' >"$tmp/select1.sql"
    pgrate() { # label, pgbench arguments...
      local label=$1 tps; shift
      tps=$("$pgbench" -n "$@" -M prepared -c 8 -j 2 -t "$n" "${pgargs[@]}" 2>&1 |
        sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -n 1)
      printf "%-46s %s transactions/s\n" "$label" "${tps:-failed}"
    }
    pgrate "pgbench -S (select-only), 8 clients" -S
    pgrate "pgbench 'select 1 as v', 8 clients" -f "$tmp/select1.sql"
  else
    echo "machine bench: pgbench -i failed:"; cat "$tmp/pgbench-init.log"
  fi
fi

#!/usr/bin/env bash
# A result of 1,000,000 rows x 4 columns through `remotesql exec --format csv >/dev/null`, the
# whole process, against the same rows read locally in the same run:
#   - sqlite3 -csv on a copy of the served file;
#   - psql -c (aligned, as typed) and psql --csv -c on the throwaway PostgreSQL server when
#     REMOTESQL_TEST_PG names one (bench/run.sh starts it), the same rows served from it too;
# then the peak resident memory of exec, and of serve and each of its workers, during one run.
# Runs alternate and are not pinned: the stream crosses three processes, which share the two
# CPUs as they would in use; medians are printed with their ratio. Figures only; nothing fails.
# Usage: bench/paging.sh [BUILD_DIR [RUNS [ROWS]]]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
rows=${3:-1000000}
remotesql=$PWD/$build/cli/remotesql
command -v sqlite3 >/dev/null || { echo "paging bench: skipped (no sqlite3)"; exit 0; }
[ -x /usr/bin/time ] || { echo "paging bench: skipped (no /usr/bin/time for the peak memory)"; exit 0; }
tmp=$(mktemp -d)
net=127.78.$(( RANDOM % 250 + 1 ))
a=$net.1 b=$net.2 c=$net.3
bench=paging
source bench/serving.sh
serve B "$b" --statement-timeout 600000 || exit 0
[ -n "$pg" ] && { serve C "$c" --statement-timeout 600000 --alias pgbench || pg=""; }
export REMOTESQL_RUNTIME_DIR=$tmp/runA REMOTESQL_BIND=$a REMOTESQL_PORT=$port
copy=$tmp/copy.sqlite
cp "$XDG_DATA_HOME/remotesql/dbdemos.sqlite" "$copy"

query="with recursive n(i) as (select 1 union all select i + 1 from n where i < $rows) \
select i as id, 'name-' || i as name, i * 7 % 1000 as bucket, 'note-' || i as note from n"
pgquery="select i as id, 'name-' || i as name, i * 7 % 1000 as bucket, 'note-' || i as note \
from generate_series(1, $rows) i"

pin=()
name_width=44
source bench/compare.sh

# Whether exec gives what sqlite3 gives: the same bytes once exec's CR LF line ends are LF.
"$remotesql" exec --format csv "$b" "$query" | tr -d '\r' >"$tmp/exec.csv"
sqlite3 -csv -header "$copy" "$query" >"$tmp/sqlite.csv"
if cmp -s "$tmp/exec.csv" "$tmp/sqlite.csv"; then same="the same rows"; else same="NOT the same rows"; fi
echo "$rows rows x 4 columns, exec --format csv gives $same as sqlite3 -csv ($(wc -c <"$tmp/sqlite.csv") bytes)"
printf "%-44s %11s %11s %8s\n" "whole process, median of $runs" "remotesql" "baseline" "ratio"
compare "exec csv / sqlite3 -csv (local copy)" -- "$remotesql" exec --format csv "$b" "$query" \
  -- sqlite3 -csv -header "$copy" "$query"
if [ -n "$pg" ]; then
  compare "exec csv / psql -c (served from sqlite)" -- "$remotesql" exec --format csv "$b" "$query" \
    -- psql "$pg" -c "$pgquery"
  compare "exec csv / psql -c (served from PostgreSQL)" -- "$remotesql" exec --format csv "$c" "$pgquery" \
    -- psql "$pg" -c "$pgquery"
  compare "exec csv / psql --csv -c (from PostgreSQL)" -- "$remotesql" exec --format csv "$c" "$pgquery" \
    -- psql "$pg" --csv -c "$pgquery"
else
  echo "psql -c: skipped (no PostgreSQL server in REMOTESQL_TEST_PG)"
fi

# Peak resident memory: exec from /usr/bin/time; serve and its workers from their VmHWM, read
# while the run goes (a worker may be gone by its end).
peaks() { # serve's pid, file: "pid kB" lines, the highest seen of each
  local pid=$1 out=$2
  while kill -0 "$pid" 2>/dev/null && [ ! -e "$tmp/stop" ]; do
    for p in "$pid" $(pgrep -P "$pid"); do
      awk -v p="$p" '/^VmHWM/ { print p, $2 }' "/proc/$p/status" 2>/dev/null
    done >>"$out"
    sleep 0.05
  done
}
memory() { # name, serve's pid, address, query
  rm -f "$tmp/stop" "$tmp/hwm"
  peaks "$2" "$tmp/hwm" &
  local sampler=$!
  /usr/bin/time -f %M -o "$tmp/execrss" "$remotesql" exec --format csv "$3" "$4" >/dev/null 2>"$tmp/exec.err"
  touch "$tmp/stop"; wait "$sampler"
  local serve_kb worker_kb
  serve_kb=$(awk -v p="$2" '$1 == p && $2 > m { m = $2 } END { print m + 0 }' "$tmp/hwm")
  worker_kb=$(awk -v p="$2" '$1 != p && $2 > m { m = $2 } END { print m + 0 }' "$tmp/hwm")
  printf "%-30s exec %6.1f MB   serve %6.1f MB   its largest worker %6.1f MB\n" "$1" \
    "$(echo "$(cat "$tmp/execrss") / 1024" | bc -l)" "$(echo "$serve_kb / 1024" | bc -l)" \
    "$(echo "$worker_kb / 1024" | bc -l)"
}
echo "peak resident memory during one run of $rows rows:"
memory "served from sqlite" "$serve_B" "$b" "$query"
[ -n "$pg" ] && memory "served from PostgreSQL" "$serve_C" "$c" "$pgquery"
printf "%-30s sqlite3 %6.1f MB\n" "local, for comparison" \
  "$(/usr/bin/time -f %M sqlite3 -csv -header "$copy" "$query" 2>&1 >/dev/null | tail -1 | awk '{ print $1 / 1024 }')"
true

# Sourced by the whole-process benchmarks that start serving machines. Before sourcing, set:
# remotesql (the program), tmp (a scratch folder) and bench (its name, for messages). Gives:
#   port       a random port for the machines; the serving processes and $tmp go on exit;
#   pg         REMOTESQL_TEST_PG when it names a PostgreSQL server and psql is there (bench/run.sh
#              starts a throwaway one), with an alias `pgbench` for it in REMOTESQL_ALIASES;
#              else empty;
#   serve MACHINE ADDRESS [ARGS...]
#              a serving machine with its own runtime folder ($tmp/runMACHINE), its log in
#              $tmp/serveMACHINE.log and its process id in serve_MACHINE; fails when it does
#              not start.
servers=()
cleanup() { for p in "${servers[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
port=$(( 40000 + RANDOM % 20000 ))
export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config REMOTESQL_ALIASES=$tmp/aliases.ini
pg=""
if [ -n "${REMOTESQL_TEST_PG:-}" ] && command -v psql >/dev/null; then
  pg=$REMOTESQL_TEST_PG
  setting() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p" <<<"$pg"; }
  printf '[pgbench]\ndriver=QPSQL\nhost=%s\nport=%s\ndatabase=%s\nuser=%s\n' \
    "$(setting host)" "$(setting port)" "$(setting dbname)" "$(setting user)" >"$REMOTESQL_ALIASES"
fi

serve() {
  local name=$1 address=$2; shift 2
  REMOTESQL_RUNTIME_DIR=$tmp/run$name "$remotesql" serve --quiet --bind "$address" --port "$port" \
    "$@" >"$tmp/serve$name.log" 2>&1 &
  servers+=($!)
  eval "serve_$name=$!"
  for _ in $(seq 100); do grep -q "serving on" "$tmp/serve$name.log" && return 0; sleep 0.05; done
  echo "$bench bench: serve $name did not start"; cat "$tmp/serve$name.log"; return 1
}

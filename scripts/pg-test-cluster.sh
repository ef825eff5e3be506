# Sourced: starts and stops a throwaway PostgreSQL cluster on a loopback port, owned by the
# postgres user, for the tests. pg_test_cluster_start exports REMOTESQL_TEST_PG (host, port,
# database and user for the tests) when the server is up: an ordinary role, owner of its own
# database (serve refuses a superuser alias), and REMOTESQL_TEST_PG_SUPERUSER, the cluster's
# superuser, for the tests of that refusal.

pg_test_cluster_start() {
  local bindir
  bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$bindir" ] || return 1
  command -v runuser >/dev/null || return 1
  PG_TEST_DIR=$(mktemp -d /tmp/remotesql-pg.XXXXXX)
  chown postgres "$PG_TEST_DIR" 2>/dev/null || return 1
  PG_TEST_PORT=$(( 30000 + RANDOM % 20000 ))
  local as_pg=(runuser -u postgres --)
  [ "$(id -un)" = postgres ] && as_pg=()
  "${as_pg[@]}" "$bindir/initdb" -D "$PG_TEST_DIR/data" -A trust -U postgres >/dev/null || return 1
  "${as_pg[@]}" "$bindir/pg_ctl" -D "$PG_TEST_DIR/data" -l "$PG_TEST_DIR/log" -w \
      -o "-c listen_addresses=127.0.0.1 -p $PG_TEST_PORT -k $PG_TEST_DIR" start >/dev/null || return 1
  PG_TEST_BINDIR=$bindir
  "${as_pg[@]}" "$bindir/psql" -q -h 127.0.0.1 -p "$PG_TEST_PORT" -U postgres -d postgres \
      -c "create role remotesql login" -c "create database remotesql owner remotesql" >/dev/null || return 1
  export REMOTESQL_TEST_PG="host=127.0.0.1 port=$PG_TEST_PORT dbname=remotesql user=remotesql"
  export REMOTESQL_TEST_PG_SUPERUSER=postgres
  echo "test: PostgreSQL up on 127.0.0.1:$PG_TEST_PORT"
}

# A fresh database for the next run of the suite: tests count on what they left behind last
# time being gone, as it is on a cluster of their own.
pg_test_cluster_reset() {
  [ -n "${PG_TEST_DIR:-}" ] || return 0
  local as_pg=(runuser -u postgres --)
  [ "$(id -un)" = postgres ] && as_pg=()
  "${as_pg[@]}" "$PG_TEST_BINDIR/psql" -q -h 127.0.0.1 -p "$PG_TEST_PORT" -U postgres -d postgres \
      -c "drop database if exists remotesql with (force)" -c "create database remotesql owner remotesql" >/dev/null
}

pg_test_cluster_stop() {
  [ -n "${PG_TEST_DIR:-}" ] || return 0
  local as_pg=(runuser -u postgres --)
  [ "$(id -un)" = postgres ] && as_pg=()
  "${as_pg[@]}" "$PG_TEST_BINDIR/pg_ctl" -D "$PG_TEST_DIR/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$PG_TEST_DIR"
  PG_TEST_DIR=
}

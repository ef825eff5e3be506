#!/usr/bin/env bash
# The channel library as another program sees it: installed into a scratch DESTDIR, the example
# under examples/query configured with find_package(RemoteSQL) against it, built, and run
# against a serving process (a result set, and a statement answered with a text).
# Usage: example.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
dest=$(mktemp -d)
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$dest"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$dest/serve.log" ] && cat "$dest/serve.log" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$dest cmake --install "$build" >/dev/null
root=$dest$prefix
lib=$(ls "$root"/lib*/libremotesql-channel.so.0 2>/dev/null | head -1)
[ -n "$lib" ] || fail "no libremotesql-channel.so.0"
grep -q 'SONAME.*\[libremotesql-channel\.so\.0\]' <<<"$(readelf -d "$lib")" || fail "the library's SONAME is not versioned"
[ -f "$root/include/remotesql/BDERemoteSQLS.h" ] || fail "headers not installed"
if grep -qE '\.symtab|\.debug_info' <<<"$(readelf -S "$lib")"; then fail "the library is not stripped"; fi

cmake -S "$source/examples/query" -B "$dest/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root" >"$dest/configure.log" 2>&1 || { cat "$dest/configure.log"; fail "the example does not configure"; }
cmake --build "$dest/example" >"$dest/build.log" 2>&1 || { cat "$dest/build.log"; fail "the example does not build"; }
grep -q "libremotesql-channel.so.0 => $root" <<<"$(ldd "$dest/example/remotesql-query")" \
  || fail "the example does not load the installed library"

port=$(( 40000 + RANDOM % 20000 ))
a=127.66.$(( RANDOM % 250 + 1 )).1
b=127.66.$(( RANDOM % 250 + 1 )).2
export XDG_DATA_HOME=$dest/data XDG_CONFIG_HOME=$dest/config REMOTESQL_ALIASES=$dest/aliases.ini
REMOTESQL_RUNTIME_DIR=$dest/runB "$root/bin/remotesql" serve --bind "$b" --port "$port" >"$dest/serve.log" 2>&1 &
server=$!
for _ in $(seq 200); do grep -q "serving on" "$dest/serve.log" && break; sleep 0.05; done
grep -q "serving on" "$dest/serve.log" || fail "the server did not start"

export REMOTESQL_RUNTIME_DIR=$dest/runA
out=$("$dest/example/remotesql-query" --port "$port" --bind "$a" "$b" "select * from customer") || fail "the example failed: $out"
grep -q '^rows: 55$' <<<"$out" || fail "unexpected answer: $out"
grep -q '^columns: CustNo,' <<<"$out" || fail "unexpected columns: $out"
out=$("$dest/example/remotesql-query" --port "$port" --bind "$a" "$b" "update orders set Freight = Freight where OrderNo = 1003") \
  || fail "the example failed: $out"
grep -q '^rows affected: 1$' <<<"$out" || fail "unexpected kind: $out"
grep -q '^text: SQL 執行完成\. 共有 1 筆資料受影響\.' <<<"$out" || fail "unexpected text: $out"
status=0
out=$("$dest/example/remotesql-query" --port "$port" --bind "$a" "$b" "selec 1" 2>&1) || status=$?
[ "$status" = 3 ] && grep -q '^error: .*syntax error' <<<"$out" || fail "a database error gave $status: $out"
echo "example ok"

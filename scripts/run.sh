#!/usr/bin/env bash
# The main job on the built-in sample database: installs what is missing, builds, and runs the
# channel between two machines of this host (two loopback addresses, each with its own runtime
# folder), so it works whatever the host name resolves to. Machine B serves the sample
# database; on machine A, Project1 opens with B as its destination, so Execute works at once.
# Without a display the same round trip runs headless: `remotesql exec` of the statement.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel 2 >build/run-build.log 2>&1 || { cat build/run-build.log; exit 1; }

bin=build/cli/remotesql
port=${REMOTESQL_PORT:-2267}
server=127.0.22.67   # machine B: serves the sample database
client=127.0.22.68   # machine A: sends the statement
sql=${1:-select * from orders}
work=$(mktemp -d /tmp/remotesql-run.XXXXXX)
mkdir -m 0700 "$work/runB" "$work/runA"

REMOTESQL_RUNTIME_DIR="$work/runB" "$bin" serve --bind "$server" --port "$port" >"$work/serve.log" 2>&1 &
serve_pid=$!
cleanup() { kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

for _ in $(seq 100); do
  grep -q "serving on\|standing by" "$work/serve.log" && break
  kill -0 "$serve_pid" 2>/dev/null || { cat "$work/serve.log"; exit 1; }
  sleep 0.1
done
cat "$work/serve.log"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Project1 on $client, sending to $server: press Execute"
  REMOTESQL_RUNTIME_DIR="$work/runA" build/demo/Project1 --bind "$client" --port "$port" --sendto "$server"
else
  echo "no display: running the same round trip headless"
  echo "remotesql exec --bind $client $server \"$sql\""
  REMOTESQL_RUNTIME_DIR="$work/runA" "$bin" exec --bind "$client" --port "$port" "$server" "$sql"
fi

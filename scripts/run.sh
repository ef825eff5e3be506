#!/usr/bin/env bash
# The main job on the built-in sample database: installs what is missing, builds, and runs the
# channel between two machines of this host (two loopback addresses, each with its own runtime
# folder), so it works whatever the host name resolves to. Machine B serves the sample
# database; on machine A, Project1 opens with B as its destination, so Execute works at once.
# Without a display the same round trip runs headless: `remotesql exec` of the statement.
set -euo pipefail
cd "$(dirname "$0")/.."

# Settings: REMOTESQL_PORT (2267), REMOTESQL_SERVER (127.0.22.67, machine B, serves the sample)
# and REMOTESQL_CLIENT (127.0.22.68, machine A, sends); the statement is the first argument.
port=${REMOTESQL_PORT:-2267}
server=${REMOTESQL_SERVER:-127.0.22.67}
client=${REMOTESQL_CLIENT:-127.0.22.68}
sql=${1:-select * from orders}

bash scripts/setup.sh
echo "run: building (the first build takes a few minutes on two cores)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mkdir -p build
# The build's own progress, one line in twenty; everything in build/run-build.log.
set +o pipefail
cmake --build build --parallel 2 2>&1 | tee build/run-build.log | awk '/^\[[0-9]+\/[0-9]+\]/ { if (++n % 20 == 1) print "run: " $1 " built"; fflush() }'
status=${PIPESTATUS[0]}
set -o pipefail
[ "$status" -eq 0 ] || { cat build/run-build.log; exit 1; }
echo "run: built"

bin=build/cli/remotesql
work=$(mktemp -d /tmp/remotesql-run.XXXXXX)
chmod 0755 "$work"
mkdir -m 0700 "$work/runB" "$work/runA" "$work/xdg"
# Qt wants a private runtime folder of its own.
[ -n "${XDG_RUNTIME_DIR:-}" ] || export XDG_RUNTIME_DIR="$work/xdg"

# Root is for installing packages only: machine B serves as an ordinary user where this machine
# has one (the one who called sudo, else the first login user), so no statement runs as root.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  user=${SUDO_USER:-}
  [ -n "$user" ] && [ "$user" != root ] || user=$(getent passwd | awk -F: '$3 >= 1000 && $3 < 65534 { print $1; exit }')
  if [ -n "$user" ] && runuser -u "$user" -- test -x "$PWD/$bin" 2>/dev/null; then
    chown "$user" "$work/runB"
    mkdir -p "$work/dataB" && chown "$user" "$work/dataB"
    as_user=(runuser -u "$user" -- env XDG_DATA_HOME="$work/dataB" REMOTESQL_RUNTIME_DIR="$work/runB")
    echo "machine B serves as user $user"
  fi
fi

REMOTESQL_RUNTIME_DIR="$work/runB" "${as_user[@]}" "$PWD/$bin" serve --bind "$server" --port "$port" >"$work/serve.log" 2>&1 &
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

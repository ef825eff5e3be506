#!/usr/bin/env bash
# Takes docs/screenshot.png: Project1 in a real window under Xvfb, after Execute has run the
# default statement against a second machine of this host that serves the sample database.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build
out=${1:-docs/screenshot.png}
port=${REMOTESQL_PORT:-2267}
work=$(mktemp -d /tmp/remotesql-shot.XXXXXX)
mkdir -m 0700 "$work/runA" "$work/runB"
display=:$(( 90 + RANDOM % 100 ))

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x640x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
REMOTESQL_RUNTIME_DIR="$work/runB" "$bin/cli/remotesql" serve --bind 127.0.22.67 --port "$port" >"$work/serve.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "serving on" "$work/serve.log" 2>/dev/null && break; sleep 0.1; done

DISPLAY=$display QT_QPA_PLATFORM=xcb REMOTESQL_RUNTIME_DIR="$work/runA" \
  QT_LOGGING_RULES="remotesql.demo.info=true" \
  "$bin/demo/Project1" --bind 127.0.22.68 --port "$port" --sendto 127.0.22.67 >"$work/demo.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "ready:" "$work/demo.log" 2>/dev/null && break; sleep 0.1; done
sleep 0.5
# Execute sits at (160, 168), 75 x 25, in a window placed at (176, 95).
DISPLAY=$display xdotool mousemove $((176 + 197)) $((95 + 180)) click 1
for _ in $(seq 100); do grep -q "result:" "$work/demo.log" 2>/dev/null && break; sleep 0.1; done
sleep 0.3
DISPLAY=$display import -window root -crop 696x480+176+95 +repage "$out"
grep "result:" "$work/demo.log"
echo "screenshot: $out"

#!/usr/bin/env bash
# How long a machine's port stays unheld when its holder is killed outright (kill -9): a
# `serve` holds it, another stands by, and the time from the kill to the standby's "took over"
# line is measured, ROUNDS times (default 20). Figures only; nothing fails.
# Usage: bench/takeover.sh [BUILD_DIR [ROUNDS]]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-20}
case $build in /*) ;; *) build=$PWD/$build ;; esac
remotesql=$build/cli/remotesql
tmp=$(mktemp -d)
trap 'pkill -KILL -f "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config REMOTESQL_ALIASES=$tmp/aliases.ini REMOTESQL_RUNTIME_DIR=$tmp/run
port=$(( 40000 + RANDOM % 20000 ))
a=127.79.$(( RANDOM % 250 + 1 )).1
times=()
waitfor() { # file text
  for _ in $(seq 400); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.005; done
  return 1
}
"$remotesql" serve --quiet --bind "$a" --port "$port" >"$tmp/0.log" 2>&1 &
disown
holder=$!
waitfor "$tmp/0.log" "serving on" || { echo "takeover bench: no server"; exit 0; }
for r in $(seq "$rounds"); do
  "$remotesql" serve --quiet --bind "$a" --port "$port" --timeout 30000 >"$tmp/$r.log" 2>&1 &
  disown
  next=$!
  waitfor "$tmp/$r.log" "standing by" || { echo "round $r: no standby"; break; }
  start=$(date +%s%N)
  kill -9 "$holder"
  waitfor "$tmp/$r.log" "took over" || { echo "round $r: not taken over within 2 s"; holder=$next; continue; }
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
  holder=$next
done
kill -9 "$holder" 2>/dev/null
sorted=$(printf "%s\n" "${times[@]}" | sort -n)
echo "takeover after kill -9, ${#times[@]} rounds (ms, polled every 5 ms): min $(echo "$sorted" | head -1)," \
     "median $(echo "$sorted" | sed -n "$(( (${#times[@]} + 1) / 2 ))p"), max $(echo "$sorted" | tail -1)" \
     "; over 1000 ms: $(echo "$sorted" | awk '$1 > 1000' | wc -l)"

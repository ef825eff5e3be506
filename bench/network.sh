#!/usr/bin/env bash
# The channel between two machines in network namespaces joined by a veth pair (198.18.0.1 and
# 198.18.0.2, the benchmarking range), with loss made by nftables in both directions:
#  - 1,000 one-row statements at 0%, 5% and 20% loss: share completed, wrong answers, median
#    and 99th percentile against the run without loss;
#  - two machines querying each other 500 times at once;
#  - 8 requesters on the two machines x 500 mixed statements against 1 requester;
#  - packed pages of a large result per second, A asking B, against a raw UDP stop-and-wait of
#    the same bytes and raw senders with 4 and 8 datagrams in flight, at 0% and 5% loss.
# Needs root (namespaces, nftables); says so and does nothing otherwise. Figures only.
# Usage: bench/network.sh [BUILD_DIR [loss|each|load|pages ...]]   (after bench/run.sh built it)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
scenarios=${*:-loss each load pages}
want() { [[ " $scenarios " == *" $1 "* ]]; }
if [ "$(id -u)" -ne 0 ] || ! command -v nft >/dev/null || ! command -v ip >/dev/null; then
  echo "network bench: skipped (needs root, ip and nft for network namespaces and loss)"
  exit 0
fi
requester=$PWD/$build/bench/bench_requester
remotesql=$PWD/$build/cli/remotesql
source scripts/two-machines.sh
trap two_machines_down EXIT
A=rsqlA$$ B=rsqlB$$ IPA=198.18.0.1 IPB=198.18.0.2
tmp=$two_machines_tmp
two_machines_up "$A" "$B" $IPA $IPB || { echo "network bench: skipped (cannot make network namespaces here)"; exit 0; }

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

if want loss; then
echo "== loss: 1000 one-row statements A -> B =="
on "$B" "$remotesql" serve --bind $IPB >"$tmp/serveB.log" 2>&1 &
track $!
sleep 1
base_median=""
printf "%-6s %8s %8s %7s %11s %9s %11s %9s\n" loss done failed wrong "median us" ratio "p99 us" ratio
for pct in 0 5 20; do
  loss $pct
  line=$(on "$A" "$requester" --bind $IPA --count 1000 $IPB 2>"$tmp/loss$pct.err")
  med=$(field median_us "$line"); p99=$(field p99_us "$line")
  [ -z "$base_median" ] && { base_median=$med; base_p99=$p99; }
  printf "%-6s %8s %8s %7s %11s %8.2fx %11s %8.2fx\n" "$pct%" "$(field done "$line")" \
    "$(field failed "$line")" "$(field wrong "$line")" "$med" \
    "$(echo "$med / $base_median" | bc -l)" "$p99" "$(echo "$p99 / $base_p99" | bc -l)"
done
loss 0
stop_all
fi

if want each; then
echo
echo "== two machines querying each other 500 times at once =="
# Each answers the other until both are done.
on "$A" "$requester" --serve --delay 800 --linger 5000 --bind $IPA --count 500 $IPB >"$tmp/ab.out" 2>"$tmp/ab.err" &
track $!
on "$B" "$requester" --serve --delay 800 --linger 5000 --bind $IPB --count 500 $IPA >"$tmp/ba.out" 2>"$tmp/ba.err" &
track $!
wait "${two_machines_pids[@]}"; two_machines_pids=()
echo "A -> B: $(cat "$tmp/ab.out")"
echo "B -> A: $(cat "$tmp/ba.out")"
for f in "$tmp/ab.err" "$tmp/ba.err"; do [ -s "$f" ] && head -3 "$f"; done
fi

if want load; then
echo
echo "== load: mixed statements (select of orders, updates) =="
on "$B" "$remotesql" serve --bind $IPB >"$tmp/serveB2.log" 2>&1 &
track $!
sleep 1
one=$(on "$A" "$requester" --serve --mix mixed --bind $IPA --count 500 $IPB 2>"$tmp/one.err")
echo "1 requester:  $one"
stop_all
# Four requesters a machine. The first of each holds its machine's port and answers the other
# machine (started first, so that it is the one that claims the port); the other three are its
# clients, their answers relayed by it.
for ns_ip in "$A:$IPA:$IPB" "$B:$IPB:$IPA"; do
  IFS=: read -r ns own other <<<"$ns_ip"
  on "$ns" "$requester" --serve --delay 1500 --linger 20000 --mix mixed --bind "$own" --count 500 "$other" \
    >"$tmp/load-$ns-1.out" 2>"$tmp/load-$ns-1.err" &
  track $!
done
sleep 1
for ns_ip in "$A:$IPA:$IPB" "$B:$IPB:$IPA"; do
  IFS=: read -r ns own other <<<"$ns_ip"
  for i in 2 3 4; do
    on "$ns" "$requester" --delay 500 --mix mixed --bind "$own" --count 500 "$other" \
      >"$tmp/load-$ns-$i.out" 2>"$tmp/load-$ns-$i.err" &
    track $!
  done
done
wait "${two_machines_pids[@]}"; two_machines_pids=()
total=0; lost=0; bad=0; longest=0
for f in "$tmp"/load-*.out; do
  line=$(cat "$f")
  [ -n "$line" ] || { echo "$f: no result"; head -3 "${f%.out}.err"; continue; }
  total=$((total + $(field done "$line"))); lost=$((lost + $(field failed "$line"))); bad=$((bad + $(field wrong "$line")))
  w=$(field wall_s "$line"); longest=$(echo "if ($w > $longest) $w else $longest" | bc -l)
done
one_rate=$(echo "$(field done "$one") / $(field wall_s "$one")" | bc -l)
rate=$(echo "$total / $longest" | bc -l)
printf "8 requesters: %d calls done, %d failed (lost), %d wrong (mixed); %.0f calls/s against %.0f for 1 requester (%.2fx)\n" \
  "$total" "$lost" "$bad" "$rate" "$one_rate" "$(echo "$rate / $one_rate" | bc -l)"
fi

if want pages; then
echo
echo "== pages: a large result A <- B against raw UDP of the same bytes (median of 5) =="
pager=$PWD/$build/bench/bench_paging
on "$B" "$remotesql" serve --bind $IPB --statement-timeout 600000 >"$tmp/serveB3.log" 2>&1 &
track $!
on "$B" "$pager" --raw-ack --bind $IPB --port 2268 >"$tmp/acker.log" 2>&1 &
track $!
sleep 1
on "$A" "$pager" --pages $IPB --bind $IPA --rows 20000 --blobs --make >/dev/null 2>&1
printf "%-34s %5s %12s %12s %8s %12s %12s\n" result loss "pages MB/s" "raw MB/s" ratio "raw 4 MB/s" "raw 8 MB/s"
for pct in 0 5; do
  loss $pct
  for kind in rows blobs; do
    args=(--rows 1000000); what="1,000,000 rows x 4 columns"
    [ $kind = blobs ] && { args=(--rows 20000 --blobs); what="20,000 rows of random bytes"; }
    : >"$tmp/p"; : >"$tmp/r1"; : >"$tmp/r4"; : >"$tmp/r8"
    for _ in 1 2 3 4 5; do
      line=$(on "$A" "$pager" --pages $IPB --bind $IPA "${args[@]}" 2>&1 | tail -1)
      bytes=$(field bytes "$line")
      [ -n "$bytes" ] || { echo "$what: $line"; continue 2; }
      field mbps "$line" >>"$tmp/p"
      for w in 1 4 8; do
        field mbps "$(on "$A" "$pager" --raw-send $IPB --bind $IPA --port 2268 --bytes "$bytes" --window $w 2>&1 | tail -1)" >>"$tmp/r$w"
      done
    done
    med() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
    p=$(med "$tmp/p"); r1=$(med "$tmp/r1")
    printf "%-34s %4s%% %12s %12s %7.2fx %12s %12s\n" "$what" "$pct" "$p" "$r1" "$(echo "$p / $r1" | bc -l)" \
      "$(med "$tmp/r4")" "$(med "$tmp/r8")"
  done
done
loss 0
stop_all
fi

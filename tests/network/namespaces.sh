#!/usr/bin/env bash
# The channel between two machines in network namespaces joined by a veth pair, as root:
#  - 5% and 20% of the datagrams lost in both directions (nftables): every statement is
#    answered, and never with another statement's answer;
#  - a result of 1,000,000 rows through `exec --format csv` at 5% loss: the same bytes as
#    sqlite3 -csv of the same query on a copy of the database;
#  - machine B reached at a secondary address of its interface while it serves on all of its
#    addresses: its acknowledgements and answers come from the address addressed, which the
#    requester insists on.
# Exits 77 (skipped) when it cannot make namespaces, saying why.
# Usage: namespaces.sh BUILD_DIR
set -uo pipefail
build=$1
requester=$build/bench/bench_requester
remotesql=$build/cli/remotesql
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces and nftables"
command -v ip >/dev/null || skip "no ip command (iproute2)"
command -v nft >/dev/null || skip "no nft command (nftables)"

source "$(dirname "$0")/../../scripts/two-machines.sh"
trap two_machines_down EXIT
A=rsqltA$$ B=rsqltB$$ IPA=198.18.1.1 IPB=198.18.1.2 IPB2=198.18.1.3
tmp=$two_machines_tmp
two_machines_up "$A" "$B" $IPA $IPB $IPB2 || skip "cannot make network namespaces or a veth pair here"
failures=0
check() { # what, line, calls expected
  local done wrong failed
  done=$(sed -n 's/.*done=\([0-9]*\).*/\1/p' <<<"$2")
  failed=$(sed -n 's/.*failed=\([0-9]*\).*/\1/p' <<<"$2")
  wrong=$(sed -n 's/.*wrong=\([0-9]*\).*/\1/p' <<<"$2")
  if [ "$done" = "$3" ] && [ "$wrong" = 0 ] && [ "$failed" = 0 ]; then
    echo "PASS: $1: $2"
  else
    echo "FAIL: $1: $2 (expected done=$3 failed=0 wrong=0)"
    failures=$((failures + 1))
  fi
}

# B serves on all of its addresses.
on "$B" "$remotesql" serve --bind 0.0.0.0 >"$tmp/serve.log" 2>&1 &
track $!
for _ in $(seq 100); do grep -q "serving on" "$tmp/serve.log" && break; sleep 0.1; done
grep -q "serving on" "$tmp/serve.log" || { cat "$tmp/serve.log"; echo "FAIL: serve did not start"; exit 1; }

check "secondary address" "$(on "$A" "$requester" --bind $IPA --timeout 5000 --count 20 $IPB2 2>&1 | tail -1)" 20
check "primary address" "$(on "$A" "$requester" --bind $IPA --timeout 5000 --count 20 $IPB 2>&1 | tail -1)" 20
loss 5
check "5% loss" "$(on "$A" "$requester" --bind $IPA --count 300 $IPB 2>&1 | tail -1)" 300
# exec writes CR LF line ends (RFC 4180); sqlite3 writes LF. Texts without spaces or quotes,
# which sqlite3 quotes where exec need not, and no reals, which sqlite3 writes as 1.0.
rows="with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000) \
select i as id, 'name-' || i as name, i * 7 % 1000 as bucket, 'note-' || i as note from n"
cp "$tmp/data/remotesql/dbdemos.sqlite" "$tmp/copy.sqlite"
sqlite3 -csv -header "$tmp/copy.sqlite" "$rows" >"$tmp/expected.csv"
start=$(date +%s)
on "$A" "$remotesql" exec --bind $IPA --format csv $IPB "$rows" 2>"$tmp/exec.err" | tr -d '\r' >"$tmp/exec.csv"
status=${PIPESTATUS[0]}
took=$(( $(date +%s) - start ))
if [ "$status" -eq 0 ] && cmp -s "$tmp/exec.csv" "$tmp/expected.csv"; then
  echo "PASS: 1,000,000 rows at 5% loss, the same as sqlite3 -csv ($(wc -c <"$tmp/expected.csv") bytes, ${took} s)"
else
  echo "FAIL: 1,000,000 rows at 5% loss: exit $status, $(wc -c <"$tmp/exec.csv") of $(wc -c <"$tmp/expected.csv") bytes, ${took} s"
  head -3 "$tmp/exec.err"
  failures=$((failures + 1))
fi
loss 20
check "20% loss" "$(on "$A" "$requester" --bind $IPA --mix mixed --count 60 $IPB 2>&1 | tail -1)" 60
loss 0
echo "$failures failed"
[ "$failures" -eq 0 ]

# Two machines in network namespaces joined by a veth pair, for the network test and benchmark
# (root only). Source it, then:
#   two_machines_up A B IPA IPB [IPB2]   make namespaces A and B (B may have a second address)
#   on NS COMMAND...                     run a command on a machine: its own runtime folder, one
#                                        data folder for both, at most 600 s
#   loss PERCENT                         drop that share of UDP datagrams arriving at either
#   stop_all                             end everything running on either machine
#   two_machines_down                    end what was started with `track PID`, remove both
# Addresses come from 198.18.0.0/15, the range set aside for benchmarks.
two_machines_tmp=$(mktemp -d)
two_machines_pids=()
two_machines_ns=()

track() { two_machines_pids+=("$@"); }

two_machines_up() { # A B IPA IPB [IPB2]
  local a=$1 b=$2
  ip netns add "$a" 2>/dev/null && ip netns add "$b" 2>/dev/null || return 1
  two_machines_ns=("$a" "$b")
  ip link add "v$a" type veth peer name "v$b" || return 1
  ip link set "v$a" netns "$a" && ip link set "v$b" netns "$b" || return 1
  ip -n "$a" addr add "$3/24" dev "v$a"
  ip -n "$b" addr add "$4/24" dev "v$b"
  [ -z "${5:-}" ] || ip -n "$b" addr add "$5/24" dev "v$b"
  for ns in "$a" "$b"; do ip -n "$ns" link set lo up; ip -n "$ns" link set "v$ns" up; done
}

on() { # NS COMMAND...
  local ns=$1; shift
  ip netns exec "$ns" env REMOTESQL_RUNTIME_DIR="$two_machines_tmp/run-$ns" \
    XDG_DATA_HOME="$two_machines_tmp/data" timeout 600 "$@"
}

loss() { # PERCENT
  for ns in "${two_machines_ns[@]}"; do
    ip netns exec "$ns" nft flush ruleset
    [ "$1" -gt 0 ] || continue
    ip netns exec "$ns" nft add table inet loss
    ip netns exec "$ns" nft add chain inet loss in '{ type filter hook input priority 0; }'
    ip netns exec "$ns" nft add rule inet loss in meta l4proto udp numgen random mod 100 "<" "$1" drop
  done
}

stop_all() {
  for p in "${two_machines_pids[@]}"; do kill "$p" 2>/dev/null; done
  two_machines_pids=()
  # Whatever runs on a machine (a tracked job's children too) ends, within 5 s.
  for ns in "${two_machines_ns[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
  done
  for ns in "${two_machines_ns[@]}"; do
    for _ in $(seq 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
  done
  wait 2>/dev/null
}

two_machines_down() {
  stop_all
  for ns in "${two_machines_ns[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$two_machines_tmp"
}

#!/usr/bin/env bash
# What one nft and one tc command cost on this machine at its present load:
# the commands a session start runs (two nft set additions; a class, a leaf
# qdisc and a filter, twice with upload shaping), N times each, in a network
# namespace of its own that is removed at the end.
#
#   bench/soak/command_cost.sh [N]    (root; default 100)
set -euo pipefail
n=${1:-100}
ns="qvcost$$"
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
ip netns exec "$ns" bash -s "$n" <<'INNER'
set -euo pipefail
n=$1
ip link add c0 type veth peer name c1
ip link set c0 up
nft add table inet q
nft add set inet q m '{ type ether_addr; }'
nft add set inet q p '{ type ether_addr . ipv4_addr; }'
tc qdisc add dev c0 root handle 1: htb default 9999
tc class add dev c0 parent 1: classid 1:1 htb rate 100mbit 2>/dev/null
ms() { echo $(($(date +%s%N) / 1000000)); }
t0=$(ms)
for i in $(seq 1 "$n"); do
  m=$(printf '02:00:00:00:%02x:%02x' $((i / 256)) $((i % 256)))
  nft add element inet q m "{ $m }"
  nft add element inet q p "{ $m . 10.0.$((i / 256)).$((i % 256)) }"
done
t1=$(ms)
for i in $(seq 1 "$n"); do
  c=$((i + 10))
  tc class add dev c0 parent 1:1 classid "1:$c" htb rate 5000kbit 2>/dev/null
  tc qdisc add dev c0 parent "1:$c" handle "$c:" pfifo limit 100
  tc filter add dev c0 parent 1: protocol ip prio 1 u32 match ip dst "10.0.$((i / 256)).$((i % 256))/32" flowid "1:$c"
done
t2=$(ms)
echo "nft command: $(((t1 - t0) / (2 * n))) ms; tc command: $(((t2 - t1) / (3 * n))) ms; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
INNER

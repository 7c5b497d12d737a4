#!/usr/bin/env bash
# Side by side with a peer captive portal (openNDS from Debian's package),
# on one test bed in one run: the program, then the peer, in the same
# gateway namespace with the same clients, beside bench/bare_beast_server
# (one thread answering 204: the limit of Asio and Beast).
#
#   bench/peer/peer_bench.sh [BUILD_DIR] [DURATION]       (root; default build 10s)
#
# The peer runs only inside the bed's namespaces (its own mount namespace
# too, tmpfs over /tmp, /run and /var/lib/misc), as a black box. When it is
# not installed, PEER_INSTALL=1 installs it with services kept from
# starting (a policy-rc.d exiting 101 during the install, removed after if
# this script wrote it). Afterwards the script checks that no peer process
# is left and that this machine's own ruleset is what it was.
#
# Measured for each: captive answers to an unpaid client (wrk -t4, 50 and
# 500 connections: requests/s, p50, p99), authorising a client to its first
# answer from the WAN host with 1 and with 50 clients known, start (launch
# to answering) and stop (SIGTERM to exit) times, resident memory idle and
# with 50 clients authorised. Prints Markdown tables with the ratios.
set -u
SRC=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$SRC/tests/e2e"
BUILD=$(cd "${1:-$SRC/build}" && pwd)
DUR=${2:-10s}
BIN="$BUILD/quelvano"
BARE="$BUILD/bench/bare_beast_server"
PROBE="$SRC/bench/peer/first_packet.py"
[ "$(id -u)" = 0 ] || { echo "peer_bench.sh: needs root"; exit 1; }
[ -x "$BIN" ] || { echo "peer_bench.sh: no program at $BIN"; exit 1; }
[ -x "$BARE" ] || { echo "peer_bench.sh: no reference server at $BARE"; exit 1; }
command -v wrk >/dev/null || { echo "peer_bench.sh: wrk not installed"; exit 1; }
renice -n 10 $$ >/dev/null

install_peer() {
  local wrote=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && wrote=1
  fi
  # The peer drives its firewall with iptables (the nf_tables flavour).
  DEBIAN_FRONTEND=noninteractive apt-get install -y opennds iptables >/dev/null
  local rc=$?
  [ $wrote = 1 ] && rm -f /usr/sbin/policy-rc.d
  return $rc
}
if ! command -v opennds >/dev/null || ! command -v iptables >/dev/null; then
  if [ "${PEER_INSTALL:-0}" = 1 ]; then
    install_peer || { echo "peer_bench.sh: installing the peer failed"; exit 1; }
  else
    echo "peer_bench.sh: opennds and iptables are not installed (PEER_INSTALL=1 installs them)"; exit 1
  fi
fi
# The machine's own firewall, to compare at the end (read only).
HOST_RULES=$(nft list ruleset 2>/dev/null | sha256sum)

export GW_CLIENTS=50
export GW_BANDWIDTH_KBPS=${GW_BANDWIDTH_KBPS:-10000000}
. "$HERE/gateway_lib.sh"
PEER_PID=""
# Outside /tmp: the peer's sandbox lays a fresh tmpfs over /tmp.
PEER_DIR="/var/tmp/$TAG-peer"
peer_cleanup() {
  if [ -n "$PEER_PID" ] && kill -0 "$PEER_PID" 2>/dev/null; then
    kill -TERM "$PEER_PID"; sleep 2; kill -KILL "$PEER_PID" 2>/dev/null
  fi
  cleanup
  rm -rf "$PEER_DIR"
}
trap peer_cleanup EXIT
gw_up >/dev/null || exit 1
in_gw "$BARE" "$GW_LAN" 3001 &
PIDS+=("$!")
BARE_PID=$!

say() { echo "peer_bench: $(date -u +%T) $*" >&2; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null; }
ms_since() { echo "$(( ($(date +%s%N) - $1) / 1000000 ))"; }
ns_c() { echo "$TAG-c$1"; }
cip() { echo "10.0.0.$((100 + $1))"; }

# wrk from the first client (unpaid) -> "rps p50 p99 errors"
wrk_row() {  # url connections
  local out
  out=$(ip netns exec "$NS_CL" wrk -t4 -c"$2" -d"$DUR" --latency "$1" 2>&1)
  local rps p50 p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errs=$(awk '/Socket errors/ {sub(/^ *Socket errors: */, ""); gsub(/ /, ""); print}' <<<"$out")
  echo "$rps $p50 $p99 ${errs:-none}"
}
declare -A R

# ---- the program ------------------------------------------------------------------
say "program: captive answers"
sleep 2
R[q_rss_idle]=$(rss "$GW_PID")
R[bare_rss]=$(rss "$BARE_PID")
for c in 50 500; do
  R[bare_$c]=$(wrk_row "http://$GW_LAN:3001/generate_204" $c)
  # The answer an unpaid phone's probe gets (302 to the portal), from the
  # program itself, and the same captive GET of an outside address through
  # the bed's port-80 front (a Python stand-in for the machine's redirect).
  R[q_$c]=$(wrk_row "http://$GW_LAN:3000/generate_204" $c)
  R[qf_$c]=$(wrk_row "http://$WAN_HOST/generate_204" $c)
done

ADMIN=$(in_gw curl -s -m 5 -H 'Content-Type: application/json' -d '{"password":"e2e-admin-pass"}' \
  "http://127.0.0.1:3000/api/admin/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
mapfile -t CODES < <(in_gw curl -s -m 10 -H "Authorization: Bearer $ADMIN" -H 'Content-Type: application/json' \
  -d '{"count": 60, "durationMins": 60, "pricePesos": 5}' "http://127.0.0.1:3000/api/admin/vouchers/generate" |
  python3 -c 'import json,sys; [print(v["code"]) for v in json.load(sys.stdin)["vouchers"]]')
q_auth() {  # client index -> ms
  ip netns exec "$(ns_c "$1")" python3 "$PROBE" "$WAN_HOST" 8080 -- curl -s -m 5 -H 'Content-Type: application/json' \
    -d "{\"code\":\"${CODES[$1]}\"}" "http://$GW_LAN:3000/api/portal/voucher"
}
say "program: authorising"
R[q_auth1]=$(q_auth 1)
for i in $(seq 2 49); do q_auth "$i" >/dev/null; done
R[q_auth50]=$(q_auth 50)
sleep 2
R[q_rss_50]=$(rss "$GW_PID")

# Stop, then start again the same way and time both.
t=$(date +%s%N); kill -TERM "$GW_PID"
while kill -0 "$GW_PID" 2>/dev/null; do sleep 0.01; done
R[q_stop]=$(ms_since "$t")
wait "$GW_PID" 2>/dev/null
in_gw nft delete table inet quelvano 2>/dev/null
t=$(date +%s%N)
QUELVANO_CONFIG=/opt/quelvano/config/quelvano.json QUELVANO_DB_DIR=/opt/quelvano/data QUELVANO_BASE_DIR=/opt/quelvano \
  "$TESTBED" -p "$TAG" sandbox --state "$WORK/sandbox2" --stdout "$WORK/quelvano2.out" --stderr "$WORK/quelvano2.err" \
  --file "/opt/quelvano/config/quelvano.json=$WORK/quelvano.json" --bind "$SRC/web:/opt/quelvano/web" \
  --cwd /opt/quelvano -- "$BIN" &
GW_PID=$!
until in_gw curl -s -m 1 -o /dev/null "http://127.0.0.1:3000/api/health"; do
  sleep 0.01; [ "$(ms_since "$t")" -gt 20000 ] && break
done
R[q_start]=$(ms_since "$t")
t=$(date +%s%N); kill -TERM "$GW_PID"
while kill -0 "$GW_PID" 2>/dev/null; do sleep 0.01; done
wait "$GW_PID" 2>/dev/null
GW_PID=""
in_gw nft flush ruleset
# The program's port-80 front stays; the peer answers on its own port.

# ---- the peer -----------------------------------------------------------------------
mkdir -p "$PEER_DIR/bin"
cat >"$PEER_DIR/opennds.conf" <<EOF
GatewayInterface br-lan
GatewayName bench
GatewayPort 2050
MaxClients 600
# Workaround: a long check interval, against a crash of its periodic client
# check on Debian 12 (it must stay under half the preauthenticated idle
# time-out, 1800 s by default); the bench never needs it within a run.
checkinterval 600
FirewallRuleSet users-to-router {
    FirewallRule allow udp port 53
    FirewallRule allow tcp port 53
    FirewallRule allow udp port 67
}
EOF
# Workaround: the peer's firewall script makes the INPUT and FORWARD base
# chains of "ip filter" at priority -100, where the nf_tables iptables it
# then calls expects the standard filter priority (0) and fails to add its
# rules ("CHAIN_ADD failed (Operation not supported)"). This nft first on
# its PATH makes those chains at the standard priority.
cat >"$PEER_DIR/bin/nft" <<'EOF'
#!/bin/bash
args=()
for a in "$@"; do args+=("${a//priority -100/priority 0}"); done
exec /usr/sbin/nft "${args[@]}"
EOF
chmod +x "$PEER_DIR/bin/nft"
# Workaround: a static DHCP leases file. The peer admits only clients its
# DHCP server leased an address to ("IP not allocated by dhcp"); the bed's
# clients have static addresses, so each gets a lease line.
for i in $(seq 1 "$GW_CLIENTS"); do
  printf '%s %s %s c%s *\n' 2000000000 "$(printf '02:51:00:00:00:%02x' "$i")" "$(cip "$i")" "$i"
done >"$PEER_DIR/leases"
peer_start() {
  "$TESTBED" -p "$TAG" sandbox --state "$PEER_DIR/sb" --stdout "$PEER_DIR/out" --stderr "$PEER_DIR/err" \
    --prelude "mount -t tmpfs tmpfs /tmp; mount -t tmpfs tmpfs /run; mount -t tmpfs tmpfs /var/lib/misc;
               cp $PEER_DIR/leases /tmp/dhcp.leases; cp $PEER_DIR/leases /var/lib/misc/dnsmasq.leases;
               export PATH=$PEER_DIR/bin:\$PATH" \
    -- opennds -f -c "$PEER_DIR/opennds.conf" &
  PEER_PID=$!
}
peer_ready() { [ "$(in_cl curl -s -m 1 -o /dev/null -w '%{http_code}' "http://$WAN_HOST/")" = 307 ]; }
say "peer: start"
# What the router around the peer does for it (the program does this
# itself): forwarding on and the LAN masqueraded on the WAN side.
in_gw sysctl -qw net.ipv4.ip_forward=1
in_gw nft -f - <<'NFT'
table ip bed_nat {
  chain postrouting { type nat hook postrouting priority srcnat; oifname "wan0" masquerade; }
}
NFT
t=$(date +%s%N); peer_start
until peer_ready; do sleep 0.01; [ "$(ms_since "$t")" -gt 30000 ] && break; done
R[p_start]=$(ms_since "$t")
if peer_ready; then
  sleep 2
  R[p_rss_idle]=$(rss "$PEER_PID")
  say "peer: captive answers"
  for c in 50 500; do R[p_$c]=$(wrk_row "http://$WAN_HOST/generate_204" $c); done
  p_auth() {  # the client is seen by the peer first (its captive page), then authorised
    ip netns exec "$(ns_c "$1")" curl -s -m 3 -o /dev/null "http://$WAN_HOST/"
    ip netns exec "$(ns_c "$1")" python3 "$PROBE" "$WAN_HOST" 8080 -- \
      nsenter -t "$PEER_PID" -m -n ndsctl auth "$(cip "$1")" 60 0 0 0 0 bench
  }
  say "peer: authorising"
  R[p_auth1]=$(p_auth 1)
  for i in $(seq 2 49); do p_auth "$i" >/dev/null; done
  R[p_auth50]=$(p_auth 50)
  sleep 2
  R[p_rss_50]=$(rss "$PEER_PID")
  t=$(date +%s%N); kill -TERM "$PEER_PID"
  while kill -0 "$PEER_PID" 2>/dev/null; do sleep 0.01; [ "$(ms_since "$t")" -gt 30000 ] && break; done
  R[p_stop]=$(ms_since "$t")
else
  echo "peer_bench.sh: the peer did not answer within 30 s; its log:"; tail -20 "$PEER_DIR/err"
fi
wait "$PEER_PID" 2>/dev/null; PEER_PID=""

# ---- the tables ---------------------------------------------------------------------------
field() { awk -v n="$2" '{print $n}' <<<"${R[$1]:-}"; }
num() { sed -E 's/([0-9.]+)(us|ms|s)?/\1 \2/' <<<"$1" | awk '{v=$1; if ($2=="us") v/=1000; if ($2=="s") v*=1000; print v}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.3g", a / b }'; }
echo "| captive answer to an unpaid client | connections | requests/s | p50 | p99 | socket errors |"
echo "|---|---|---|---|---|---|"
for c in 50 500; do
  for k in bare q qf p; do
    case $k in
      bare) name="bare Beast, 1 thread, 204" ;;
      q) name="program, probe (302), port 3000" ;;
      qf) name="program, captive GET via the bed's port-80 front" ;;
      p) name="openNDS, captive GET (307)" ;;
    esac
    echo "| $name | $c | $(field "${k}_$c" 1) | $(field "${k}_$c" 2) | $(field "${k}_$c" 3) | $(field "${k}_$c" 4) |"
  done
done
echo
echo "| ratio | 50 conn. requests/s | 500 conn. requests/s | 50 conn. p99 | 500 conn. p99 |"
echo "|---|---|---|---|---|"
for pair in "q p program / openNDS" "q bare program / bare Beast" "p bare openNDS / bare Beast"; do
  set -- $pair
  a=$1 b=$2; shift 2
  echo "| $* | $(ratio "$(field "${a}_50" 1)" "$(field "${b}_50" 1)") | $(ratio "$(field "${a}_500" 1)" "$(field "${b}_500" 1)") |" \
       "$(ratio "$(num "$(field "${a}_50" 3)")" "$(num "$(field "${b}_50" 3)")") | $(ratio "$(num "$(field "${a}_500" 3)")" "$(num "$(field "${b}_500" 3)")") |"
done
echo
echo "| | program | openNDS | program / openNDS |"
echo "|---|---|---|---|"
row() { echo "| $1 | ${R[q_$2]:-} | ${R[p_$2]:-} | $(ratio "${R[q_$2]:-}" "${R[p_$2]:-}") |"; }
row "authorise to first WAN answer, 1 client known (ms)" auth1
row "authorise to first WAN answer, 50 clients known (ms)" auth50
row "start: launch to answering (ms)" start
row "stop: SIGTERM to exit (ms)" stop
row "resident memory idle (kB)" rss_idle
row "resident memory, 50 clients authorised (kB)" rss_50
echo
echo "bare Beast server idle: ${R[bare_rss]:-} kB; wrk -t4 -d$DUR from one client namespace"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- nothing left behind -----------------------------------------------------------------
trap - EXIT
peer_cleanup
left=$(pgrep -x opennds || true)
[ -z "$left" ] || echo "peer_bench.sh: WARNING opennds processes still running: $left"
[ "$(nft list ruleset 2>/dev/null | sha256sum)" = "$HOST_RULES" ] || echo "peer_bench.sh: WARNING this machine's ruleset changed"
[ -z "$left" ] && echo "checked: no opennds process left; this machine's ruleset unchanged"

#!/usr/bin/env bash
# Portal throughput from a LAN client, on the test bed of scripts/testbed
# with the program in its gateway (tests/e2e/gateway_lib.sh, as the
# end-to-end purchase): wrk in the client namespace against the program,
# and against bench/bare_beast_server (one thread answering 204, the limit
# of Asio and Beast) started in the gateway beside it, in the same run.
#
#   bench/portal_bench.sh [BUILD_DIR] [DURATION]     (root)
#
#   ROUNDS=N C=32 bench/portal_bench.sh ...   N rounds at C connections
#   WRK_CPUS=2-3 taskset -c 0-1 bench/portal_bench.sh ...
#                     the servers on CPUs 0-1, wrk on 2-3
#
# One client address may hold 32 connections, so a row of more connections
# spreads them over client namespaces of the bed (GW_CLIENTS, default 16:
# at most 32 each), one wrk process in each started together; the row adds
# their requests and errors and takes its percentiles over all their
# requests (from each process's latency percentiles, in steps of 0.5 %).
# Each round runs at C connections, at 50 and at 500 (MANY).
#
# Measures the unpaid client's probe (/generate_204, answered with the
# redirect), the landing page "/" and a captive GET of an outside address
# (sent to the portal by the firewall), and the reference's probe, in
# alternating rounds, and the program's resident memory idle,
# right after the runs and once the server was quiet for 12 s (Rss, its
# private part and its anonymous part, from /proc/PID/smaps_rollup), with
# the resident pages of each mapped file. Each row also gives the futex
# calls and context switches per request of the server answering it (perf).
# Prints Markdown tables.
#
# Fewer threads: run the script under `taskset -c 0,1` (the program takes
# one I/O thread per core it may run on) with WRK_CPUS=2-7 so that wrk runs
# on the other cores.
#
# Identification against the size of the neighbour table: each round also
# measures the probe at C connections with the bed's clients alone, then
# with NEIGHBOURS (default 900) more permanent entries on the gateway's LAN
# bridge (addresses 10.0.1.0 and up of the bed's /22 LAN), removed after
# the row.
#
# The machine's shaping would bound the page at its 100 Mbit/s default
# rate (about 1,800 pages of 6.8 KB a second); GW_BANDWIDTH_KBPS (default
# 10000000) lifts it so the server is measured, not the link.
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
HERE="$SRC/tests/e2e"
BUILD=$(cd "${1:-$SRC/build}" && pwd)
DUR=${2:-10s}
BIN="$BUILD/quelvano"
BARE="$BUILD/bench/bare_beast_server"
[ "$(id -u)" = 0 ] || { echo "portal_bench.sh: needs root"; exit 1; }
[ -x "$BIN" ] || { echo "portal_bench.sh: no program at $BIN"; exit 1; }
[ -x "$BARE" ] || { echo "portal_bench.sh: no reference server at $BARE"; exit 1; }
command -v wrk >/dev/null || { echo "portal_bench.sh: wrk not installed"; exit 1; }

export GW_BANDWIDTH_KBPS=${GW_BANDWIDTH_KBPS:-10000000}
export GW_CLIENTS=${GW_CLIENTS:-16}
export GW_LAN_PREFIX=22
. "$HERE/gateway_lib.sh"
gw_up >/dev/null || exit 1

BARE_PORT=3001
in_gw "$BARE" "$GW_LAN" "$BARE_PORT" &
PIDS+=("$!")
for _ in $(seq 1 50); do
  in_cl curl -s -m 1 -o /dev/null "http://$GW_LAN:$BARE_PORT/" && break
  sleep 0.1
done

mem() {  # -> "RSS kB (private kB, anonymous kB), threads"
  local t
  t=$(awk '/Threads/ {print $2}' "/proc/$GW_PID/status")
  awk -v t="$t" '/^Rss:/ {r=$2} /^Private_(Clean|Dirty):/ {p+=$2} /^Anonymous:/ {a=$2}
    END {print r " kB (private " p " kB, anonymous " a " kB), " t " threads"}' "/proc/$GW_PID/smaps_rollup"
}
maps() {  # -> resident kB of each mapping's file ("anonymous" for the rest), largest first
  awk '/^[0-9a-f]+-[0-9a-f]+ / {n = (NF >= 6 && $6 !~ /^\[/) ? $6 : "anonymous"; next}
    /^Rss:/ {r[n] += $2} /^Private_(Clean|Dirty):/ {p[n] += $2}
    END {for (k in r) if (r[k] > 0) printf "%d kB (private %d kB) %s\n", r[k], p[k], k}' "/proc/$GW_PID/smaps" |
    sort -rn | head -20
}
# -> the anonymous mappings holding 64 kB or more, largest first: resident
# kB, size kB, name ([heap]: the main malloc arena; a mapping of 64 MB or
# less named "-": another arena or a thread's stack)
anon() {
  python3 - "/proc/$GW_PID/smaps" <<'PY'
import re, sys
rows, cur = [], None
for line in open(sys.argv[1]):
    m = re.match(r"([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)", line)
    if m:
        cur = [(int(m.group(2), 16) - int(m.group(1), 16)) // 1024, m.group(3) or "-"]
    elif line.startswith("Anonymous:") and cur:
        kb = int(line.split()[1])
        if kb >= 64: rows.append((kb, cur[0], cur[1]))
for kb, size, name in sorted(rows, reverse=True)[:12]:
    print("%d kB of %d kB %s" % (kb, size, name))
PY
}
sleep 2
IDLE=$(mem)
IDLE_ANON=$(anon)
IDLE_MAPS=$(maps)
BARE_RSS=$(awk '/VmRSS/ {print $2 " kB"}' "/proc/${PIDS[-1]}/status" 2>/dev/null)

# Per request, while wrk runs: the futex calls and context switches of the
# process answering (perf's futex tracepoint and software counter).
hops() {  # pid seconds -> "futex ctxsw" totals
  perf stat -x, -e syscalls:sys_enter_futex,context-switches -p "$1" -- sleep "$2" 2>&1 >/dev/null |
    awk -F, '/futex/ {f=$1} /context-switches/ {c=$1} END {print f+0, c+0}'
}

# Each wrk process reports its totals and latency percentiles (in us).
LUA="$WORK/report.lua"
cat >"$LUA" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("QVSTAT %d %d %d %d %d %d %d\n", summary.requests, summary.duration,
    e.connect, e.read, e.write, e.status, e.timeout))
  local p = 0.5
  while p < 100 do
    io.write(string.format("QVLAT %.2f %d\n", p, latency:percentile(p)))
    p = p + 0.5
  end
  io.write(string.format("QVLAT 99.90 %d\nQVLAT 99.99 %d\n", latency:percentile(99.9), latency:percentile(99.99)))
end
LUA
# The reports of several processes -> "rps p50 p90 p99 total non2xx errors"
merge() {
  python3 - "$@" <<'PY'
import sys
procs = []
for path in sys.argv[1:]:
    st, lat = None, []
    for line in open(path):
        f = line.split()
        if f and f[0] == "QVSTAT": st = [int(x) for x in f[1:]]
        elif f and f[0] == "QVLAT": lat.append((float(f[1]), int(f[2])))
    if st: procs.append((st, lat))
if not procs:
    print("- - - - 0 0 none"); sys.exit()
total = sum(p[0][0] for p in procs)
secs = max(p[0][1] for p in procs) / 1e6
def below(lat, v):  # share of a process's requests at or under v us
    return max([q for q, x in lat if x <= v], default=0.0) / 100
def pct(q):
    for v in sorted({x for _, lat in procs for _, x in lat}):
        if sum(p[0][0] * below(p[1], v) for p in procs) >= q * total: return v
    return max(x for _, lat in procs for _, x in lat)
ms = lambda us: "%.2fms" % (us / 1000)
e = [sum(p[0][i] for p in procs) for i in range(2, 7)]
errs = "none" if e[0] + e[1] + e[2] + e[4] == 0 else "connect %d, read %d, write %d, timeout %d" % (e[0], e[1], e[2], e[4])
print("%.0f %s %s %s %d %d %s" % (total / secs, ms(pct(0.5)), ms(pct(0.9)), ms(pct(0.99)), total, e[3], errs))
PY
}

RATES=()
run() {  # label url connections pid -> one table row (RATE: its requests/s)
  local rps p50 p90 p99 non2xx errs total secs hopf f c
  local pin=()
  [ -n "${WRK_CPUS:-}" ] && pin=(taskset -c "$WRK_CPUS")
  secs=${DUR%s}
  hopf=$(mktemp)
  hops "$4" "$secs" >"$hopf" &
  local hp=$!
  # As many client namespaces as keep each within 32 connections.
  local k=$(( ($3 + 31) / 32 )) i per t outs=() wp=()
  ((k > GW_CLIENTS)) && k=$GW_CLIENTS
  for ((i = 0; i < k; i++)); do
    per=$(( $3 / k + (i < $3 % k ? 1 : 0) ))
    t=$(( 4 / k )); ((t < 1)) && t=1
    outs+=("$(mktemp)")
    "${pin[@]}" ip netns exec "$TAG-c$((i + 1))" wrk -t"$t" -c"$per" -d"$DUR" -s "$LUA" "$2" >"${outs[-1]}" 2>&1 &
    wp+=("$!")
  done
  wait "${wp[@]}"
  wait "$hp"
  read -r f c <"$hopf"
  rm -f "$hopf"
  read -r rps p50 p90 p99 total non2xx errs < <(merge "${outs[@]}")
  rm -f "${outs[@]}"
  RATE=$rps
  local per_req
  per_req=$(awk -v f="$f" -v c="$c" -v n="${total:-0}" 'BEGIN { if (n > 0) printf "%.2f | %.2f", f / n, c / n; else print "- | -" }')
  echo "| $1 | $3 | $rps | $p50 | $p90 | $p99 | $per_req | ${non2xx:-0} | ${errs:-none} |"
}

# Permanent neighbours on the gateway's LAN bridge: add N / remove them.
NEIGH_BASE=256  # 10.0.1.0: past the bed's clients
neigh_add() {
  local i a
  for ((i = 0; i < $1; i++)); do
    a=$((NEIGH_BASE + i))
    printf 'neigh replace 10.0.%d.%d lladdr 02:53:00:00:%02x:%02x dev br-lan nud permanent\n' \
      $((a >> 8)) $((a & 255)) $((a >> 8)) $((a & 255))
  done | ip -n "$NS_GW" -batch -
}
neigh_del() {
  local i a
  for ((i = 0; i < $1; i++)); do
    a=$((NEIGH_BASE + i))
    printf 'neigh del 10.0.%d.%d dev br-lan\n' $((a >> 8)) $((a & 255))
  done | ip -n "$NS_GW" -batch - 2>/dev/null
}
neigh_count() { ip -n "$NS_GW" neigh show dev br-lan | wc -l; }

# (in_gw runs in a subshell: the server is its child)
BARE_PID=$(pgrep -P "${PIDS[-1]}" | head -1)
BARE_PID=${BARE_PID:-${PIDS[-1]}}
# One client address may hold 32 connections (HttpServerOptions): past that
# the program closes new ones at accept and wrk, all from one address,
# counts them as read errors. Rows of more connections are spread (run).
C=${C:-32}
MANY=${MANY:-500}
NEIGHBOURS=${NEIGHBOURS:-900}
echo "| what | connections | requests/s | p50 | p90 | p99 | futex/req | switches/req | non-2xx/3xx | socket errors |"
echo "|---|---|---|---|---|---|---|---|---|---|"
# The reference and the program alternate (A B A B) so that the machine's
# other load falls on both alike; ROUNDS of them.
RATIOS=()
for r in $(seq 1 "${ROUNDS:-1}"); do
  run "bare Beast, 1 thread, 204" "http://$GW_LAN:$BARE_PORT/generate_204" "$C" "$BARE_PID"; b=$RATE
  run "probe /generate_204" "http://$GW_LAN:3000/generate_204" "$C" "$GW_PID"; p=$RATE
  run "landing page /" "http://$GW_LAN:3000/" "$C" "$GW_PID"; l=$RATE
  run "landing page /" "http://$GW_LAN:3000/" 50 "$GW_PID"
  run "bare Beast, 1 thread, 204" "http://$GW_LAN:$BARE_PORT/generate_204" "$MANY" "$BARE_PID"; bm=$RATE
  run "probe /generate_204" "http://$GW_LAN:3000/generate_204" "$MANY" "$GW_PID"; pm=$RATE
  run "landing page /" "http://$GW_LAN:3000/" "$MANY" "$GW_PID"; lm=$RATE
  n0=$(neigh_count)
  run "probe /generate_204, $n0 neighbours" "http://$GW_LAN:3000/generate_204" "$C" "$GW_PID"; n_lo=$RATE
  neigh_add "$NEIGHBOURS"
  sleep 1
  n1=$(neigh_count)
  run "probe /generate_204, $n1 neighbours" "http://$GW_LAN:3000/generate_204" "$C" "$GW_PID"; n_hi=$RATE
  neigh_del "$NEIGHBOURS"
  RATIOS+=("$(awk -v b="$b" -v p="$p" -v l="$l" -v bm="$bm" -v pm="$pm" -v lm="$lm" -v lo="$n_lo" -v hi="$n_hi" -v r="$r" \
    'BEGIN { printf "round %d: probe/bare %.2f at '"$C"', %.2f at '"$MANY"'; landing/bare probe %.2f at '"$C"', %.2f at '"$MANY"'; probe with many neighbours/few %.2f", r, p/b, pm/bm, l/b, lm/bm, hi/lo }')")
done
run "captive GET of an outside address" "http://$WAN_HOST/" "$C" "$GW_PID"
echo
printf '%s\n' "${RATIOS[@]}"
AFTER=$(mem)
AFTER_ANON=$(anon)
sleep 12
QUIET=$(mem)
QUIET_ANON=$(anon)
echo
echo "resident memory: idle $IDLE; right after the runs $AFTER; quiet 12 s later $QUIET (peak $(awk '/VmHWM/ {print $2 " kB"}' "/proc/$GW_PID/status")); bare server idle $BARE_RSS"
echo
echo "anonymous memory by mapping (idle / right after the runs / quiet 12 s later):"
echo '```'
echo "$IDLE_ANON"
echo "--"
echo "$AFTER_ANON"
echo "--"
echo "$QUIET_ANON"
echo '```'
echo "resident pages by mapping, idle:"
echo '```'
echo "$IDLE_MAPS"
echo '```'
echo "shaping: $GW_BANDWIDTH_KBPS kbit/s; program I/O threads = usable cores ($(nproc))${WRK_CPUS:+, wrk on CPUs $WRK_CPUS}"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"

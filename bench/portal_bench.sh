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
sleep 2
IDLE=$(mem)
IDLE_MAPS=$(maps)
BARE_RSS=$(awk '/VmRSS/ {print $2 " kB"}' "/proc/${PIDS[-1]}/status" 2>/dev/null)

# Per request, while wrk runs: the futex calls and context switches of the
# process answering (perf's futex tracepoint and software counter).
hops() {  # pid seconds -> "futex ctxsw" totals
  perf stat -x, -e syscalls:sys_enter_futex,context-switches -p "$1" -- sleep "$2" 2>&1 >/dev/null |
    awk -F, '/futex/ {f=$1} /context-switches/ {c=$1} END {print f+0, c+0}'
}

run() {  # label url connections pid -> one table row
  local out rps p50 p90 p99 non2xx errs total secs hopf f c
  local pin=()
  [ -n "${WRK_CPUS:-}" ] && pin=(taskset -c "$WRK_CPUS")
  secs=${DUR%s}
  hopf=$(mktemp)
  hops "$4" "$secs" >"$hopf" &
  local hp=$!
  out=$("${pin[@]}" ip netns exec "$NS_CL" wrk -t4 -c"$3" -d"$DUR" --latency "$2" 2>&1)
  wait "$hp"
  read -r f c <"$hopf"
  rm -f "$hopf"
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx/ {print $5}' <<<"$out")
  errs=$(awk '/Socket errors/ {sub(/^ *Socket errors: */, ""); print}' <<<"$out")
  local per
  per=$(awk -v f="$f" -v c="$c" -v n="${total:-0}" 'BEGIN { if (n > 0) printf "%.2f | %.2f", f / n, c / n; else print "- | -" }')
  echo "| $1 | $3 | $rps | $p50 | $p90 | $p99 | $per | ${non2xx:-0} | ${errs:-none} |"
}

# (in_gw runs in a subshell: the server is its child)
BARE_PID=$(pgrep -P "${PIDS[-1]}" | head -1)
BARE_PID=${BARE_PID:-${PIDS[-1]}}
# One client address may hold 32 connections (HttpServerOptions): past that
# the program closes new ones at accept and wrk, all from one address,
# counts them as read errors. The rounds therefore run at C connections
# (default 32); the landing page also at 50 to show that cap.
C=${C:-32}
echo "| what | connections | requests/s | p50 | p90 | p99 | futex/req | switches/req | non-2xx/3xx | socket errors |"
echo "|---|---|---|---|---|---|---|---|---|---|"
# The reference and the program alternate (A B A B) so that the machine's
# other load falls on both alike; ROUNDS of them.
for _ in $(seq 1 "${ROUNDS:-1}"); do
  run "bare Beast, 1 thread, 204" "http://$GW_LAN:$BARE_PORT/generate_204" "$C" "$BARE_PID"
  run "probe /generate_204" "http://$GW_LAN:3000/generate_204" "$C" "$GW_PID"
  run "landing page /" "http://$GW_LAN:3000/" "$C" "$GW_PID"
done
run "landing page /" "http://$GW_LAN:3000/" 50 "$GW_PID"
run "captive GET of an outside address" "http://$WAN_HOST/" "$C" "$GW_PID"
AFTER=$(mem)
sleep 12
QUIET=$(mem)
echo
echo "resident memory: idle $IDLE; right after the runs $AFTER; quiet 12 s later $QUIET (peak $(awk '/VmHWM/ {print $2 " kB"}' "/proc/$GW_PID/status")); bare server idle $BARE_RSS"
echo
echo "resident pages by mapping, idle:"
echo '```'
echo "$IDLE_MAPS"
echo '```'
echo "shaping: $GW_BANDWIDTH_KBPS kbit/s; program I/O threads = usable cores ($(nproc))${WRK_CPUS:+, wrk on CPUs $WRK_CPUS}"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"

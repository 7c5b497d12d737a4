#!/usr/bin/env bash
# Portal throughput from a LAN client, on the test bed of scripts/testbed
# with the program in its gateway (tests/e2e/gateway_lib.sh, as the
# end-to-end purchase): wrk in the client namespace against the program,
# and against bench/bare_beast_server (one thread answering 204, the limit
# of Asio and Beast) started in the gateway beside it, in the same run.
#
#   bench/portal_bench.sh [BUILD_DIR] [DURATION]     (root)
#
# Measures the unpaid client's probe (/generate_204, answered with the
# redirect), the landing page "/" and a captive GET of an outside address
# (sent to the portal by the firewall), at 50 and 500 connections, the
# reference's probe at 50 and 500, and the program's resident memory idle,
# right after the runs and once the server was quiet for 12 s (Rss, its
# private part and its anonymous part, from /proc/PID/smaps_rollup), with
# the resident pages of each mapped file. Prints Markdown tables.
#
# Fewer threads: run the script under `taskset -c 0,1` (the program takes
# one I/O thread per core it may run on) with WRK_CPUS=2-7 so that wrk runs
# on the other cores.
#
# The machine's shaping would bound the page at its 100 Mbit/s default
# rate (about 3,900 pages of 2.9 KB a second); GW_BANDWIDTH_KBPS (default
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

run() {  # label url connections -> one table row
  local out rps p50 p99 non2xx errs
  local pin=()
  [ -n "${WRK_CPUS:-}" ] && pin=(taskset -c "$WRK_CPUS")
  out=$("${pin[@]}" ip netns exec "$NS_CL" wrk -t4 -c"$3" -d"$DUR" --latency "$2" 2>&1)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx/ {print $5}' <<<"$out")
  errs=$(awk '/Socket errors/ {sub(/^ *Socket errors: */, ""); print}' <<<"$out")
  echo "| $1 | $3 | $rps | $p50 | $p99 | ${non2xx:-0} | ${errs:-none} |"
}

echo "| what | connections | requests/s | p50 | p99 | non-2xx/3xx | socket errors |"
echo "|---|---|---|---|---|---|---|"
for c in 50 500; do run "bare Beast, 1 thread, 204" "http://$GW_LAN:$BARE_PORT/generate_204" $c; done
for c in 50 500; do run "probe /generate_204" "http://$GW_LAN:3000/generate_204" $c; done
for c in 50 500; do run "landing page /" "http://$GW_LAN:3000/" $c; done
for c in 50 500; do run "captive GET of an outside address" "http://$WAN_HOST/" $c; done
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

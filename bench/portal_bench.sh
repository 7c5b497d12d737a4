#!/usr/bin/env bash
# Portal throughput from a LAN client, on the test bed of scripts/testbed
# with the program in its gateway (tests/e2e/gateway_lib.sh, as the
# end-to-end purchase): wrk in the client namespace against the program.
#
#   bench/portal_bench.sh [BUILD_DIR] [DURATION]     (root)
#
# Measures the unpaid client's probe (/generate_204, answered with the
# redirect) and the landing page "/", each at 50 and 500 connections, then
# the program's resident memory. Prints a Markdown table.
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
HERE="$SRC/tests/e2e"
BUILD=$(cd "${1:-$SRC/build}" && pwd)
DUR=${2:-10s}
BIN="$BUILD/quelvano"
[ "$(id -u)" = 0 ] || { echo "portal_bench.sh: needs root"; exit 1; }
[ -x "$BIN" ] || { echo "portal_bench.sh: no program at $BIN"; exit 1; }
command -v wrk >/dev/null || { echo "portal_bench.sh: wrk not installed"; exit 1; }

. "$HERE/gateway_lib.sh"
gw_up >/dev/null || exit 1

run() {  # path connections -> "req/s p50 p99"
  local out
  out=$(in_cl wrk -t4 -c"$2" -d"$DUR" --latency "http://$GW_LAN:3000$1" 2>&1)
  local rps p50 p99 non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx/ {print $5}' <<<"$out")
  errs=$(awk '/Socket errors/ {print $0}' <<<"$out")
  echo "| $1 | $2 | $rps | $p50 | $p99 | ${non2xx:-0} | ${errs:-none} |"
}

echo "| path | connections | requests/s | p50 | p99 | non-2xx/3xx | socket errors |"
echo "|---|---|---|---|---|---|---|"
for c in 50 500; do run /generate_204 $c; done
for c in 50 500; do run / $c; done
rss=$(awk '/VmRSS/ {print $2 " " $3}' "/proc/$GW_PID/status")
hwm=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$GW_PID/status")
echo
echo "resident memory after the runs: $rss (peak $hwm)"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"

#!/usr/bin/env bash
# Where the program's futex calls come from while wrk runs against one
# portal path from the client namespace of the gateway test bed (as
# bench/portal_bench.sh): perf records the futex tracepoint with call
# graphs for the run, then the calls are counted by thread and by what the
# stack was doing.
#
#   bench/futex_profile.sh [BUILD_DIR] [PATH] [CONNECTIONS]     (root)
#
# Run it as the bench, e.g. `WRK_CPUS=2-3 taskset -c 0-1 bench/futex_profile.sh build`:
# the program on CPUs 0-1, wrk on 2-3.
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
HERE="$SRC/tests/e2e"
BUILD=$(cd "${1:-$SRC/build}" && pwd)
WHAT=${2:-/generate_204}
CONNS=${3:-32}
BIN="$BUILD/quelvano"
[ "$(id -u)" = 0 ] || { echo "futex_profile.sh: needs root"; exit 1; }
export GW_BANDWIDTH_KBPS=${GW_BANDWIDTH_KBPS:-10000000}
. "$HERE/gateway_lib.sh"
gw_up >/dev/null || exit 1
DATA="$WORK/futex.data"
pin=()
[ -n "${WRK_CPUS:-}" ] && pin=(taskset -c "$WRK_CPUS")
sleep 1
perf record -q -o "$DATA" -e syscalls:sys_enter_futex --call-graph dwarf,16384 -p "$GW_PID" -- sleep 3 \
  >/dev/null 2>&1 &
rec=$!
"${pin[@]}" ip netns exec "$NS_CL" wrk -t4 -c"$CONNS" -d3s "http://$GW_LAN:3000$WHAT" | grep -E "requests in"
wait "$rec"
perf script -i "$DATA" -F comm,ip,sym 2>/dev/null | awk '
/^[^ \t]/ { if (stack != "") emit(); comm = $1; stack = ""; next }
/^[ \t]*$/ { next }
{ stack = stack ";" $2 }
function emit(  k) {
  k = "other"
  if (stack ~ /sqlite3|Database/) k = "database (SQLite mutex, connection lease)"
  else if (stack ~ /_int_free|_int_malloc|arena/) k = "malloc arena lock"
  else if (comm == "qv-http-pool" && stack ~ /cond_wait|condition_variable::wait/) k = "pool thread waits for a job"
  else if (comm == "qv-http-pool") k = "pool thread: pool lock, answer posted back"
  else if (stack ~ /WorkerPool::TryPost|OnPool/) k = "I/O thread posts to the pool (lock, wake)"
  else if (stack ~ /posix_mutex|posix_event|scheduler/) k = "Asio scheduler lock and idle-thread wake"
  n[comm " | " k]++
  total++
}
END {
  emit()
  for (x in n) printf "%7d %5.1f%%  %s\n", n[x], 100 * n[x] / total, x | "sort -rn"
}'

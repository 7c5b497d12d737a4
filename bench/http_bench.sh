#!/usr/bin/env bash
# HTTP layer figures on loopback: wrk against GET /api/health and a static
# file at 50 connections, resident memory idle and with 1,000 open portal
# websockets. Writes bench/RESULTS-http.md.
#
#   bench/http_bench.sh [BUILD_DIR] [DURATION]
#
# BUILD_DIR must be configured with -DQUELVANO_BENCH=ON (default build-http-bench).
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build-http-bench}
DUR=${2:-10s}
PORT=${PORT:-38080}
if [ ! -x "$BUILD/bench/http_bench" ]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DQUELVANO_BENCH=ON -DQUELVANO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD" http_bench >/dev/null
fi
BIN="$BUILD/bench/http_bench"
DIR=$(mktemp -d)
trap 'kill $SRV $WS 2>/dev/null || true; rm -rf "$DIR"' EXIT
mkdir -p "$DIR/static" "$DIR/dist" "$DIR/theme"
head -c 4096 /dev/urandom | base64 > "$DIR/static/portal.css"
echo '<!doctype html>' > "$DIR/dist/index.html"
WS=""
"$BIN" serve "$PORT" "$DIR" > "$DIR/serve.log" 2>/dev/null &
SRV=$!
for _ in $(seq 50); do grep -q listening "$DIR/serve.log" 2>/dev/null && break; sleep 0.1; done
rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$SRV/status"; }
run() {  # path -> "req/s | p50 | p99"
  local out
  out=$(wrk -t2 -c50 -d"$DUR" --latency "http://127.0.0.1:$PORT$1" 2>&1)
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") | $(awk '$1 == "50%" {print $2}' <<<"$out") | $(awk '$1 == "99%" {print $2}' <<<"$out")"
}
IDLE0=$(rss)
HEALTH=$(run /api/health)
STATIC=$(run /static/portal.css)
IDLE1=$(rss)
"$BIN" wsclients "$PORT" 1000 > "$DIR/ws.log" &
WS=$!
for _ in $(seq 100); do grep -q "open 1000" "$DIR/ws.log" 2>/dev/null && break; sleep 0.1; done
sleep 1
WSRSS=$(rss)
CPU=$(awk -F: '/model name/ {print $2; exit}' /proc/cpuinfo | sed 's/^ *//')
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
MICRO=$("$BIN" --benchmark_min_time=0.2 2>/dev/null | awk '/^BM_/ {print "| " $1 " | " $4 " " $5 " |"}')
{
  echo "# HTTP layer on loopback"
  echo
  echo "Machine: $(nproc) CPUs, $CPU. Server: 1 I/O thread, 4 handler threads (defaults)."
  echo "Command: bench/http_bench.sh $BUILD $DUR (wrk -t2 -c50 -d$DUR --latency)"
  echo "Load average when the figures were taken: $LOAD (other work on the machine skews them)."
  echo
  echo "| request (50 connections) | req/s | p50 | p99 |"
  echo "|---|---|---|---|"
  echo "| GET /api/health | $HEALTH |"
  echo "| GET /static/portal.css (5.5 KB) | $STATIC |"
  echo
  echo "| resident memory | |"
  echo "|---|---|"
  echo "| idle, after start | $IDLE0 |"
  echo "| idle, after the wrk runs | $IDLE1 |"
  echo "| with 1,000 open portal websockets | $WSRSS |"
  echo
  echo "| in-process (CPU time per call) | |"
  echo "|---|---|"
  echo "$MICRO"
} > "$SRC/bench/RESULTS-http.md"
cat "$SRC/bench/RESULTS-http.md"

#!/usr/bin/env bash
# Instructions per request of the captive path, counted by valgrind's
# callgrind (so the machine's load does not move them): the program in the
# gateway of the test bed (tests/e2e/gateway_lib.sh, as portal_bench.sh
# starts it) and bench/bare_beast_server beside it, each under callgrind with
# instrumentation off until the measured part. One client of the bed sends
# WARM requests over one keep-alive connection, callgrind's counters are
# zeroed, then N more requests, then the counters are dumped: the unpaid
# client's probe (/generate_204, answered with the redirect) and the landing
# page "/" (no Accept-Encoding, as wrk sends them).
#
#   bench/callgrind_requests.sh [BUILD_DIR] [N]          (root; N default 2000)
#
# Prints, per path, the instructions per request of the server's I/O
# thread(s) (the threads that ran the connection's coroutine) and of the
# whole process (which adds the program's timers: session ticks, the page
# data's reload once a second on the handler pool, ...), and the ratios to
# the bare server. KEEP=DIR keeps the callgrind files there; TOP=N prints the
# N largest inclusive and self costs of the I/O thread for each path
# (callgrind_annotate).
set -u
SRC=$(cd "$(dirname "$0")/.." && pwd)
HERE="$SRC/tests/e2e"
BUILD=$(cd "${1:-$SRC/build}" && pwd)
N=${2:-2000}
WARM=${WARM:-300}
REAL_BIN="$BUILD/quelvano"
BARE="$BUILD/bench/bare_beast_server"
[ "$(id -u)" = 0 ] || { echo "callgrind_requests.sh: needs root"; exit 1; }
[ -x "$REAL_BIN" ] || { echo "callgrind_requests.sh: no program at $REAL_BIN"; exit 1; }
[ -x "$BARE" ] || { echo "callgrind_requests.sh: no reference server at $BARE"; exit 1; }
command -v valgrind >/dev/null || { echo "callgrind_requests.sh: valgrind not installed"; exit 1; }

CG=$(mktemp -d /tmp/qvcg.XXXX)
chmod 755 "$CG"
VG=(valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes --dump-instr=no)
# The program as the bed's sandbox starts it, under callgrind (exec keeps
# its pid, so the bed's GW_PID is the program).
BIN="$CG/quelvano-under-callgrind"
cat >"$BIN" <<EOF
#!/bin/sh
exec ${VG[*]} --callgrind-out-file=$CG/prog.%p "$REAL_BIN" "\$@"
EOF
chmod 755 "$BIN"

export GW_CLIENTS=1
. "$HERE/gateway_lib.sh"
finish() {
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$CG"/* "$KEEP"/ 2>/dev/null; fi
  rm -rf "$CG"
}
trap 'cleanup; finish' EXIT
gw_up >/dev/null || exit 1

BARE_PORT=3001
in_gw "${VG[@]}" --callgrind-out-file="$CG/bare.%p" "$BARE" "$GW_LAN" "$BARE_PORT" 2>"$CG/bare.log" &
PIDS+=("$!")
for _ in $(seq 1 100); do
  in_cl curl -s -m 1 -o /dev/null "http://$GW_LAN:$BARE_PORT/" && break
  sleep 0.2
done
BARE_PID=$(pgrep -P "${PIDS[-1]}" | head -1)
BARE_PID=${BARE_PID:-${PIDS[-1]}}

# One keep-alive connection from the client: COUNT requests, each answer
# read whole; fails unless every answer has the expected status.
client() {  # url count status
  in_cl python3 - "$@" <<'PY'
import http.client, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1]); n = int(sys.argv[2]); want = int(sys.argv[3])
c = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=30)
for _ in range(n):
    c.request("GET", u.path or "/", headers={"User-Agent": "callgrind-bench"})
    r = c.getresponse(); r.read()
    if r.status != want:
        sys.exit("status %d, not %d" % (r.status, want))
c.close()
PY
}

# Runs one measured stretch against pid: M_IO and M_ALL, the instructions
# of its I/O threads and of the whole process; IO_FILES, their dumps.
measure() {  # label pid url status
  local label=$1 pid=$2 url=$3 status=$4 before after f
  client "$url" "$WARM" "$status" || { echo "callgrind_requests.sh: warm-up of $label failed" >&2; return 1; }
  callgrind_control -i on "$pid" >/dev/null 2>&1
  client "$url" 50 "$status" || return 1
  callgrind_control -z "$pid" >/dev/null 2>&1
  before=$(ls "$CG")
  client "$url" "$N" "$status" || { echo "callgrind_requests.sh: $label failed" >&2; return 1; }
  callgrind_control -d "$label" "$pid" >/dev/null 2>&1
  callgrind_control -i off "$pid" >/dev/null 2>&1
  after=$(ls "$CG")
  local files=()
  for f in $after; do
    grep -qxF "$f" <<<"$before" || files+=("$CG/$f")
  done
  local io=0 all=0 t
  for f in "${files[@]}"; do
    t=$(awk '/^(summary|totals):/ {print $2; exit}' "$f")
    t=${t:-0}
    all=$((all + t))
    # The I/O threads: those that ran a connection (the program's Serve,
    # the bare server's everything).
    if grep -q 'Impl::Serve\|bare_beast\|Connection::' "$f"; then
      io=$((io + t))
      IO_FILES+=("$f")
    fi
  done
  M_IO=$io M_ALL=$all
}

top() {  # label files...: annotates the largest (the connection's own lane)
  local label=$1 f big=0 t file=""
  shift
  [ -n "${TOP:-}" ] || return 0
  for f in "$@"; do
    t=$(awk '/^(summary|totals):/ {print $2; exit}' "$f")
    ((${t:-0} > big)) && big=$t file=$f
  done
  set -- "$file"
  echo
  echo "$label: largest inclusive costs of the connection's I/O thread"
  echo '```'
  callgrind_annotate --inclusive=yes --threshold=100 "$@" 2>/dev/null | sed -n '/^Ir/,$p' | head -$((TOP + 2))
  echo '```'
  echo "$label: largest self costs"
  echo '```'
  callgrind_annotate --threshold=100 "$@" 2>/dev/null | sed -n '/^Ir/,$p' | head -$((TOP + 2))
  echo '```'
}

row() {  # label io all bare_io
  awk -v l="$1" -v io="$2" -v all="$3" -v b="$4" -v n="$N" \
    'BEGIN { printf "| %s | %.0f | %.0f | %.2f | %.2f |\n", l, io / n, all / n, io / b, all / b }'
}

echo "| what ($N keep-alive requests after $WARM, one client) | Ir/request, I/O thread | Ir/request, process | ratio to bare, I/O thread | ratio to bare, process |"
echo "|---|---|---|---|---|"
IO_FILES=()
measure bare "$BARE_PID" "http://$GW_LAN:$BARE_PORT/generate_204" 204 || exit 1
b_io=$M_IO b_all=$M_ALL
row "bare Beast, 204" "$b_io" "$b_all" "$b_io"
top "bare Beast" "${IO_FILES[@]}"
IO_FILES=()
measure probe "$GW_PID" "http://$GW_LAN:3000/generate_204" 302 || exit 1
p_io=$M_IO p_all=$M_ALL
PROBE_FILES=("${IO_FILES[@]}")
IO_FILES=()
measure landing "$GW_PID" "http://$GW_LAN:3000/" 200 || exit 1
l_io=$M_IO l_all=$M_ALL
LANDING_FILES=("${IO_FILES[@]}")
row "probe /generate_204 (302)" "$p_io" "$p_all" "$b_io"
row "landing page / (200)" "$l_io" "$l_all" "$b_io"
top "probe" "${PROBE_FILES[@]}"
top "landing page" "${LANDING_FILES[@]}"
echo
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); $(valgrind --version)"

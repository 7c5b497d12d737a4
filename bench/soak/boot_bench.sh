#!/usr/bin/env bash
# The program's start and stop on the test bed (root):
#   1. an empty start (fresh data folder, the configuration of
#      tests/e2e/gateway_lib.sh): the external commands it runs before its
#      port opens (strace, execve before the first listen()), the time to
#      the first /api/health answer, and the time a SIGTERM takes to end it;
#   2. the same data folder with SESSIONS active session rows (running, a
#      /20 of addresses from 10.0.16.1 on, upload shaped too): the time to the
#      first /api/health answer, how many clients the firewall and the
#      shaping hold once it answers, and the time a SIGTERM takes.
#
#   bench/soak/boot_bench.sh BUILD_DIR [SESSIONS]    (default 3000)
set -uo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
SESSIONS=${2:-3000}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BIN="$BUILD/quelvano"
GW_TAG=qvboot
GW_VAR=$(mktemp -d /tmp/qvboot-var.XXXX)
GW_DEMO_RATE=0
GW_LAN_PREFIX=22
GW_BANDWIDTH_KBPS=100000
export GW_TAG GW_VAR GW_DEMO_RATE GW_LAN_PREFIX GW_BANDWIDTH_KBPS
. "$SRC/tests/e2e/gateway_lib.sh"
trap 'cleanup; rm -rf "$GW_VAR"' EXIT

ms() { date +%s%3N; }

# Starts BIN (under strace when TRACE is set) in the bed's sandbox.
launch() {
  local cmd=("$BIN")
  [ -n "${TRACE:-}" ] && cmd=(strace -f -qq -e trace=execve,listen,clone,clone3,vfork,fork -o "$TRACE" "$BIN")
  QUELVANO_CONFIG=/opt/quelvano/config/quelvano.json QUELVANO_DB_DIR=/opt/quelvano/data \
  QUELVANO_BASE_DIR=/opt/quelvano \
    "$TESTBED" -p "$TAG" sandbox --state "$WORK/sandbox.$1" \
      --stdout "$WORK/quelvano.$1.out" --stderr "$WORK/quelvano.$1.err" \
      --bind "$GW_VAR/config:/opt/quelvano/config" --bind "$GW_VAR/data:/opt/quelvano/data" \
      --bind "$SRC/web:/opt/quelvano/web" --cwd /opt/quelvano -- "${cmd[@]}" &
  GW_PID=$!
}
# Milliseconds until /api/health answers (polled every 20 ms, at most 120 s).
wait_health() {
  local t0=$1
  for _ in $(seq 1 6000); do
    if in_gw curl -s -m 1 -o /dev/null "http://127.0.0.1:3000/api/health"; then echo $(($(ms) - t0)); return; fi
    kill -0 "$GW_PID" 2>/dev/null || { echo "ended"; return; }
    sleep 0.02
  done
  echo "none"
}
# Milliseconds from SIGTERM to the end of the program.
stop_ms() {
  local t0
  t0=$(ms)
  kill -TERM "$GW_PID"
  for _ in $(seq 1 3000); do kill -0 "$GW_PID" 2>/dev/null || break; sleep 0.01; done
  local took=$(($(ms) - t0))
  kill -0 "$GW_PID" 2>/dev/null && { kill -KILL "$GW_PID"; took="over 30000 (killed)"; }
  wait "$GW_PID" 2>/dev/null || true
  GW_PID=""
  echo "$took"
}

# The bed and the configuration, through gw_up (which also makes the schema).
gw_up
kill -TERM "$GW_PID"; wait "$GW_PID" 2>/dev/null || true; GW_PID=""

# 1. The empty start.
rm -f "$GW_VAR/data/quelvano.db"*
TRACE="$WORK/trace.empty"
t0=$(ms); launch empty; health=$(wait_health "$t0")
TRACE=""
# The program's own commands before its first listen(): processes it made
# (clone without CLONE_THREAD from one of its threads) that exec'd, each
# counted once by its first execve (a stand-in script's own helpers and its
# exec of the real tool are not the program's).
cp "$WORK/trace.empty" /tmp/qvboot-trace.txt 2>/dev/null
read -r cmds names < <(python3 - "$WORK/trace.empty" <<'PY'
import re, sys, collections
lines = open(sys.argv[1]).read().splitlines()
prog, kids, seen, names = set(), set(), set(), collections.Counter()
pending = {}
for l in lines:
    u = re.match(r"(\d+) +(\w+)\((.*) <unfinished \.\.\.>", l)
    if u:
        pending[int(u.group(1))] = (u.group(2), u.group(3))
        continue
    r = re.match(r"(\d+) +<\.\.\. (\w+) resumed>(.*?)\)? += (-?\d+)", l)
    if r and int(r.group(1)) in pending:
        call, args = pending.pop(int(r.group(1)))
        pid, ret = int(r.group(1)), int(r.group(4))
    else:
        m = re.match(r"(\d+) +(\w+)\((.*)\) += (-?\d+)", l)
        if not m:
            continue
        pid, call, args, ret = int(m.group(1)), m.group(2), m.group(3), int(m.group(4))
    if call == "execve" and ret == 0 and not prog and "quelvano" in args.split(",")[0]:
        prog.add(pid); continue
    if call == "listen" and pid in prog:
        break
    if call in ("clone", "clone3", "vfork", "fork") and pid in prog and ret > 0:
        (prog if "CLONE_THREAD" in args else kids).add(ret)
    elif call == "execve" and ret == 0 and pid in kids and pid not in seen:
        seen.add(pid)
        names[re.match(r'"([^"]*)"', args).group(1).rsplit("/", 1)[-1]] += 1
print(len(seen), " ".join("%s:%d" % kv for kv in sorted(names.items())))
PY
)
# Under strace the program is a descendant of strace: the stop goes to it,
# then strace ends with it.
find_prog() {
  local c r
  for c in $(pgrep -P "$1"); do
    [ "$(readlink "/proc/$c/exe")" = "$BIN" ] && { echo "$c"; return; }
    r=$(find_prog "$c"); [ -n "$r" ] && { echo "$r"; return; }
  done
}
tracer=$GW_PID
GW_PID=$(find_prog "$tracer")
stop=$(stop_ms)
for _ in $(seq 1 500); do kill -0 "$tracer" 2>/dev/null || break; sleep 0.01; done
echo "empty start: $cmds external commands before the port opened ($names), /api/health after ${health} ms (under strace), SIGTERM to exit ${stop} ms (under strace)"

# 2. SESSIONS running sessions in the database.
python3 - "$GW_VAR/data/quelvano.db" "$SESSIONS" <<'PY'
import sqlite3, sys, datetime
db, n = sys.argv[1], int(sys.argv[2])
con = sqlite3.connect(db)
now = datetime.datetime.now().astimezone()
def fmt(t):
    z = t.strftime("%z")
    return t.strftime("%Y-%m-%d %H:%M:%S") + z[:3] + ":" + z[3:]
start, end = fmt(now), fmt(now + datetime.timedelta(hours=2))
for i in range(1, n + 1):
    mac = "02:dd:00:00:%02x:%02x" % (i // 256, i % 256)
    ip = "10.0.%d.%d" % (16 + i // 256, i % 256)
    cur = con.execute("INSERT INTO clients(mac, ip_address, first_seen, last_seen) VALUES (?, ?, ?, ?)", (mac, ip, start, start))
    con.execute("INSERT INTO sessions(client_id, mac, ip_address, type, started_at, expires_at, remaining_secs, "
                "is_active, is_paused, created_at, updated_at) VALUES (?, ?, ?, 'coin', ?, ?, 7200, 1, 0, ?, ?)",
                (cur.lastrowid, mac, ip, start, end, start, start))
con.commit()
PY
t0=$(ms); launch full; health=$(wait_health "$t0")
macs=$(in_gw nft list set inet quelvano allowed_macs 2>/dev/null | tr ',' '\n' | grep -c '02:dd:' || true)
down=$(in_gw tc class show dev br-lan 2>/dev/null | grep -c 'class htb 1:' || true)
up=$(in_gw tc class show dev ifb0 2>/dev/null | grep -c 'class htb 1:' || true)
nodes=$(in_gw tc filter show dev br-lan 2>/dev/null | grep -c 'flowid' || true)
stop=$(stop_ms)
batch=$(grep -c 'batch failed' "$WORK/quelvano.full.err" "$WORK/quelvano.full.out" 2>/dev/null | awk -F: '{ s += $2 } END { print s + 0 }')
echo "$SESSIONS sessions: /api/health after ${health} ms; then allowed MACs $macs, classes on br-lan $down and ifb0 $up (2 of the tree's each), client filters on br-lan $nodes; failed batches logged $batch; SIGTERM to exit ${stop} ms"

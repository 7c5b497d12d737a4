#!/usr/bin/env bash
# Load and soak: hundreds of phones buying and using sessions against the
# built program on the namespace test bed, with portal and admin sockets
# reading throughout.
#
#   bench/soak/soak.sh [BUILD_DIR] [SECONDS] [CLIENTS]    (root)
#       defaults: build, 600, 500; a quick look: bench/soak/soak.sh build 60 50
#
# The bed is the end-to-end purchase's (tests/e2e/gateway_lib.sh): CLIENTS
# client namespaces with their own MACs and addresses on a /22 LAN, the
# program in the gateway namespace inside the bed's sandbox, the WAN host.
# bench/soak/soak_load.py then plays every client from one process (see its
# head for what each does and what is counted). PORTAL_WS (default two per
# client, 1000 for 500: the program keeps a few sockets per client) and
# ADMIN_WS (default 10) set the sockets. The result lands in
# BUILD_DIR/soak-result.json (resident memory samples beside it in .rss);
# exit status 0 when there was no error answer and no dropped socket.
#
# SLOW_COMMANDS=0.3 makes every nft and tc command the program runs take
# that many seconds longer (a wrapper of each first on its PATH), to see
# that a slow command holds up only its own client.
#
# Runs under nice -n 10: the machine stays usable while it soaks.
set -u
SRC=$(cd "$(dirname "$0")/../.." && pwd)
HERE="$SRC/tests/e2e"
BUILD=$(cd "${1:-$SRC/build}" && pwd)
SECS=${2:-600}
export GW_CLIENTS=${3:-500}
BIN="$BUILD/quelvano"
OUT="$BUILD/soak-result.json"
[ "$(id -u)" = 0 ] || { echo "soak.sh: needs root"; exit 1; }
[ -x "$BIN" ] || { echo "soak.sh: no program at $BIN"; exit 1; }
renice -n 10 $$ >/dev/null
ulimit -n "$(ulimit -Hn)"

export GW_LAN_PREFIX=22
# Hundreds of clients must not share the 100 Mbit/s default between them at
# the global rate; the soak measures the program, not the link.
export GW_BANDWIDTH_KBPS=${GW_BANDWIDTH_KBPS:-10000000}
. "$HERE/gateway_lib.sh"
if [ -n "${SLOW_COMMANDS:-}" ]; then
  gw_slow_commands "$SLOW_COMMANDS"
  echo "soak: every nft and tc command $SLOW_COMMANDS s slower"
fi
t0=$(date +%s.%N)
gw_up || exit 1
echo "soak: bed of $GW_CLIENTS clients up in $(echo "$(date +%s.%N) - $t0" | bc) s; program pid $GW_PID"

# The coin device: registered, then approved by the operator.
in_cl curl -s -m 5 -X POST -H "X-ESP32-Token: $TOKEN" -H 'Content-Type: application/json' \
  -d '{"deviceId":"soak-esp32","firmwareVer":"1.0"}' "http://$GW_LAN:3000/api/esp32/register" >/dev/null
sql "UPDATE esp32_devices SET status = 'approved' WHERE device_id = 'soak-esp32'"

# The machine's load average through the run, every 10 s.
(while sleep 10; do cut -d' ' -f1 /proc/loadavg; done) >"$OUT.load" &
LOADPID=$!
python3 "$SRC/bench/soak/soak_load.py" --prefix "$TAG" --clients "$GW_CLIENTS" --seconds "$SECS" \
  --portal-ws "${PORTAL_WS:-$((2 * GW_CLIENTS))}" --admin-ws "${ADMIN_WS:-10}" --gw-pid "$GW_PID" \
  --esp32-token "$TOKEN" --admin-password e2e-admin-pass --out "$OUT"
rc=$?
kill "$LOADPID" 2>/dev/null
# The program's side of each cut: how long after the table let the sessions
# go their firewall entries were gone and their connections flushed (one
# line per batch of sessions that ended together).
cp "$WORK/quelvano.err" "$BUILD/soak-program.log" 2>/dev/null
[ -f "$OUT" ] && python3 - "$WORK/quelvano.err" "$OUT" <<'PY'
import json, re, sys
ms, n = [], 0
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"session_manager: access closed count=(\d+) after_end_ms=(\d+)", line)
    if m:
        n += int(m.group(1))
        ms.append(int(m.group(2)))
ms.sort()
# Each session's run against what was paid, from the program's own log
# lines (whole seconds, so up to 1 s either way is rounding): its expiry
# against its start plus its duration plus whatever was added to it.
from datetime import datetime
due, by_mac, late, extended = {}, {}, [], 0
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(\S+ \S+) INFO session_manager: (session started|session expired|extended existing session|"
                 r"session extended) mac=(\S+)", line)
    if not m:
        continue
    t = datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S").timestamp()
    sid = re.search(r"sessionId=(\d+)", line)
    if m.group(2) == "session started":
        d = re.search(r"durationSecs=(\d+)", line)
        if d and sid:
            due[sid.group(1)] = t + int(d.group(1))
            by_mac[m.group(3)] = sid.group(1)
    elif m.group(2) == "session expired":
        if "reason=expire" in line and sid and sid.group(1) in due:
            late.append(t - due.pop(sid.group(1)))
    else:
        a = re.search(r"addedSecs=(\d+)", line) or re.search(r"addedMins=(\d+)", line)
        cur = by_mac.get(m.group(3))
        if a and cur in due:
            due[cur] += int(a.group(1)) * (60 if "addedMins" in a.group(0) else 1)
            extended += 1
late.sort()
r = json.load(open(sys.argv[2]))
r["ran_beyond_paid_s"] = {"sessions": len(late), "extensions": extended, "min": late[0] if late else None,
                          "median": late[len(late) // 2] if late else None, "max": late[-1] if late else None,
                          "over_2s": sum(1 for x in late if x > 2)}
print("soak: sessions' run beyond what was paid (program's log):", json.dumps(r["ran_beyond_paid_s"]))
r["access_closed"] = {"sessions": n, "batches": len(ms), "median_ms": ms[len(ms) // 2] if ms else None,
                      "max_ms": ms[-1] if ms else None, "batches_over_2s": sum(1 for x in ms if x > 2000)}
json.dump(r, open(sys.argv[2], "w"), indent=1)
print("soak: access closed after the end (program's side):", json.dumps(r["access_closed"]))
PY
echo "soak: program threads $(awk '/Threads/ {print $2}' "/proc/$GW_PID/status"), peak resident $(awk '/VmHWM/ {print $2 " kB"}' "/proc/$GW_PID/status")"
echo "soak: machine $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end," \
  "$(sort -n "$OUT.load" | sed -n '1p;$p' | paste -sd- -) during the run (1-minute, every 10 s)"
if grep -q -E '"level": ?"(error|fatal)"' "$WORK/quelvano.err" 2>/dev/null; then
  echo "soak: program errors logged:"; grep -E '"level": ?"(error|fatal)"' "$WORK/quelvano.err" | head -5
fi
[ $rc = 0 ] || exit $rc
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if r["errors"] == 0 and sum(r["ws_dropped"].values()) == 0 else 1)' "$OUT"

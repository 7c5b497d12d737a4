#!/usr/bin/env bash
# Resident memory of the packaged program, idle and with 500 live sessions:
#   tests/packaging/memory.sh PACKAGE.deb [EMULATOR]
# EMULATOR (qemu-aarch64-static, qemu-arm-static) runs an ARM package on this
# machine; without it the package must be native. Under qemu the figure is
# the emulator's VmRSS: the program plus qemu's own translator and code
# cache, so it is an upper bound of what the board uses.
#
# The first start (empty database) gives the idle figure; then 500 clients
# with an active one-hour session each are written into the database and the
# program is started again: its boot reload allows and shapes all 500 before
# it serves, and the figure is read after the same settling time. Runs in
# namespaces of its own (tests/packaging/sandbox.sh); needs root.
set -euo pipefail

deb="$1"
emu="${2:-}"
here=$(cd "$(dirname "$0")" && pwd)
settle="${QV_MEMORY_SETTLE:-10}"
sessions="${QV_MEMORY_SESSIONS:-500}"

[[ $(id -u) -eq 0 ]] || { echo "memory: needs root (namespaces)" >&2; exit 1; }
scratch=$(mktemp -d /tmp/qvmem.XXXXXX)
. "$here/sandbox.sh"
trap 'sb_cleanup; rm -rf "$scratch"' EXIT

root="$scratch/root"
dpkg -x "$deb" "$root"
data="$scratch/data"
mkdir -p "$data"
python3 - "$root/opt/quelvano/share/quelvano.json" "$scratch/config.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["network"]["wan"]["interface"] = "wan0"
c["network"]["lan"]["interface"] = "lan0"
c["network"]["lan"]["netmask"] = "255.255.0.0"
json.dump(c, open(sys.argv[2], "w"), indent=2)
PY

measure() {  # measure LABEL
  sleep "$settle"
  local rss
  rss=$(sb_rss_kib)
  echo "memory: $1: VmRSS $rss KiB ($(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}') MiB)"
}

sb_start "$root" "$scratch/config.json" "$data" "$emu"
measure "idle, no sessions"
sb_stop

python3 - "$data/quelvano.db" "$sessions" <<'PY'
import sqlite3, sys, datetime
db, n = sys.argv[1], int(sys.argv[2])
con = sqlite3.connect(db, timeout=5)
now = datetime.datetime.now().astimezone()
fmt = lambda t: t.strftime("%Y-%m-%d %H:%M:%S%z")[:-2] + ":" + t.strftime("%z")[-2:]
start, end = fmt(now), fmt(now + datetime.timedelta(hours=1))
for i in range(n):
    mac = "02:51:%02X:%02X:00:01" % (i // 256, i % 256)
    ip = "10.0.%d.%d" % (1 + i // 250, 2 + i % 250)
    cur = con.execute(
        "INSERT INTO clients(mac, ip_address, first_seen, last_seen) VALUES (?, ?, ?, ?)",
        (mac, ip, start, start))
    con.execute(
        "INSERT INTO sessions(client_id, mac, ip_address, type, started_at, expires_at,"
        " remaining_secs, is_active, is_paused, created_at, updated_at)"
        " VALUES (?, ?, ?, 'coin', ?, ?, 3600, 1, 0, ?, ?)",
        (cur.lastrowid, mac, ip, start, end, start, start))
con.commit()
print("memory: %d sessions written" % n)
PY

sb_start "$root" "$scratch/config.json" "$data" "$emu"
restored=$(grep -c 'restored active session' "$SB_LOG" || true)
echo "memory: the program restored $restored sessions at boot"
[[ "$restored" -eq "$sessions" ]] || { echo "memory: expected $sessions restored sessions" >&2; tail -20 "$SB_LOG" >&2; exit 1; }
measure "$sessions live sessions"
sb_stop

#!/usr/bin/env bash
# The built program on the test bed of scripts/testbed, for the end-to-end
# tests (through e2e_lib.sh), the benchmarks and scripts/run (sourced by each).
#
# One bed with one client: the client namespace (a phone with a fixed MAC),
# the gateway namespace where the program runs in the bed's sandbox (its own
# mount namespace, tmpfs over its fixed paths, the recording stand-ins of
# tests/support/standins first on PATH) behind the bed's port-80 front, and
# the WAN host. Nothing outside the bed's namespaces is ever addressed.
#
# The caller sets SRC (the checkout) and BIN (the program), optionally GW_VAR
# (a folder whose config/ and data/ the program keeps across runs; its
# config is written only when missing) and GW_DEMO_RATE=0 (keep the rates as
# they are), GW_SPIN_WHEEL=1 (the prize wheel switched on; a new machine has
# it off), GW_CLIENTS and GW_LAN_PREFIX (the bed's size), GW_TAG (the
# bed's prefix before the shell's pid, default qve), then calls gw_up; the
# EXIT trap removes everything gw_up made. gw_up leaves
# the program answering on the gateway, the setup marked done and, unless
# GW_DEMO_RATE=0, a single rate of 1 peso for 1 minute.

TAG="${GW_TAG:-qve}$$"
TESTBED="$SRC/scripts/testbed"
WORK=$(mktemp -d "/tmp/${TAG}.XXXX")
NS_GW="$TAG-gw"; NS_CL="$TAG-c1"; NS_WAN="$TAG-wan"
CLIENT_MAC="02:51:00:00:00:01"
CLIENT_MAC_UC="02:51:00:00:00:01"
CLIENT_IP="10.0.0.101"
GW_LAN="10.0.0.1"
GW_WAN="198.18.0.1"
WAN_HOST="198.18.0.2"
TOKEN="e2e-esp32-token-$$"
GW_PID=""
GW_BED=0
PIDS=()

# Ends the program (orderly, then by force after 10 s) and whatever the
# caller started, then the bed with everything still inside it.
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  if [ -n "$GW_PID" ]; then
    kill -TERM "$GW_PID" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$GW_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$GW_PID" 2>/dev/null
  fi
  if [ "$GW_BED" = 1 ]; then "$TESTBED" -p "$TAG" down; fi
  if [ "${KEEP_WORK:-0}" != 1 ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_cl() { ip netns exec "$NS_CL" "$@"; }
in_gw() { ip netns exec "$NS_GW" "$@"; }

# A statement against the program's database, inside its own mount
# namespace (every step of the sandbox execs, so GW_PID is the program).
DB="/opt/quelvano/data/quelvano.db"
sql() { nsenter -t "$GW_PID" -m -n -- python3 - "$DB" "$1" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=5)
for stmt in sys.argv[2].split(";"):
    if stmt.strip():
        rows = con.execute(stmt).fetchall()
        for r in rows:
            print("|".join(str(c) for c in r))
con.commit()
PY
}

# Every nft and tc command the program runs made SECS seconds slower, as a
# busy board's are: a wrapper of each first on the program's PATH. BIN
# becomes the wrapper that starts the program so (call before gw_up).
gw_slow_commands() {
  local tool
  mkdir -p "$WORK/slow"
  for tool in nft tc; do
    printf '#!/bin/sh\nsleep %s\nexec %s "$@"\n' "$1" "$(command -v "$tool")" >"$WORK/slow/$tool"
    chmod +x "$WORK/slow/$tool"
  done
  printf '#!/bin/sh\nPATH="%s:$PATH" exec %s "$@"\n' "$WORK/slow" "$BIN" >"$WORK/slow/quelvano"
  chmod +x "$WORK/slow/quelvano"
  BIN="$WORK/slow/quelvano"
}

gw_up() {
  echo "gateway: test bed $TAG (client $NS_CL, gateway $NS_GW, WAN host $NS_WAN)"
  # GW_CLIENTS (default 1) client namespaces; GW_LAN_PREFIX=22 for more than 154.
  local lan_mask=255.255.255.0
  GW_BED=1
  [ "${GW_LAN_PREFIX:-24}" = 22 ] && lan_mask=255.255.252.0
  QV_TESTBED_STANDINS=proxy QV_TESTBED_LAN_PREFIX="${GW_LAN_PREFIX:-24}" \
    "$TESTBED" -p "$TAG" up "${GW_CLIENTS:-1}" >/dev/null || return 1

  local conf="$WORK/quelvano.json" where=()
  if [ -n "${GW_VAR:-}" ] && [ -f "$GW_VAR/config/quelvano.json" ]; then
    TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["coinslot"]["esp32Token"])' \
      "$GW_VAR/config/quelvano.json" 2>/dev/null || echo "$TOKEN")
  fi
  # GW_BANDWIDTH_KBPS: the machine's global and default rates (the
  # benchmarks lift the 100 Mbit/s default so the link does not bound them).
  local bw=""
  if [ -n "${GW_BANDWIDTH_KBPS:-}" ]; then
    bw=", \"bandwidth\": {\"globalDownKbps\": $GW_BANDWIDTH_KBPS, \"globalUpKbps\": $GW_BANDWIDTH_KBPS, \"defaultDownKbps\": $GW_BANDWIDTH_KBPS, \"defaultUpKbps\": $GW_BANDWIDTH_KBPS}"
  fi
  local wheel=""
  [ "${GW_SPIN_WHEEL:-0}" = 1 ] && wheel=', "spinWheel": {"enabled": true, "dailySpins": 1}'
  cat > "$conf" <<EOF
{
  "machine": {"name": "e2e", "devMode": false},
  "network": {"mode": "router",
              "wan": {"interface": "wan0", "type": "static", "ip": "$GW_WAN"},
              "lan": {"interface": "br-lan", "ip": "$GW_LAN", "netmask": "$lan_mask"},
              "antiHotspot": false},
  "coinslot": {"esp32Enabled": true, "esp32Token": "$TOKEN", "pulseValue": 1},
  "portal": {"title": "E2E Piso WiFi", "billingMode": "time", "announcement": "Welcome <b>guest</b>"},
  "admin": {"username": "admin", "password": "e2e-admin-pass"},
  "cloud": {"cloudUrl": "http://$WAN_HOST:9"}$bw$wheel
}
EOF
  if [ -n "${GW_VAR:-}" ]; then
    mkdir -p "$GW_VAR/config" "$GW_VAR/data"
    [ -f "$GW_VAR/config/quelvano.json" ] || cp "$conf" "$GW_VAR/config/quelvano.json"
    where=(--bind "$GW_VAR/config:/opt/quelvano/config" --bind "$GW_VAR/data:/opt/quelvano/data")
  else
    where=(--file "/opt/quelvano/config/quelvano.json=$conf")
  fi

  # The program as installed: under /opt/quelvano with the source tree's web
  # files and, once built, the administration application, and the
  # allocator's setting of the service file.
  [ -f "$SRC/admin/dist/index.html" ] && where+=(--bind "$SRC/admin/dist:/opt/quelvano/admin/dist")
  QUELVANO_CONFIG=/opt/quelvano/config/quelvano.json QUELVANO_DB_DIR=/opt/quelvano/data \
  QUELVANO_BASE_DIR=/opt/quelvano \
  GLIBC_TUNABLES=$(sed -n 's/^Environment=GLIBC_TUNABLES=//p' "$SRC/packaging/systemd/quelvano.service") \
    "$TESTBED" -p "$TAG" sandbox --state "$WORK/sandbox" \
      --stdout "$WORK/quelvano.out" --stderr "$WORK/quelvano.err" \
      "${where[@]}" --bind "$SRC/web:/opt/quelvano/web" --cwd /opt/quelvano -- "$BIN" &
  GW_PID=$!

  local up=0
  for _ in $(seq 1 100); do
    if in_gw curl -s -m 1 -o /dev/null "http://127.0.0.1:3000/api/health"; then up=1; break; fi
    kill -0 "$GW_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ $up != 1 ]; then
    echo "gateway: program did not answer /api/health"; tail -30 "$WORK/quelvano.err"; return 1
  fi

  # Setup done; for the tests one rate of 1 peso for 1 minute (so expiry
  # comes within the test), unless GW_DEMO_RATE=0 keeps the rates as they are.
  local now
  now=$(date '+%Y-%m-%d %H:%M:%S%:z')
  if [ "${GW_DEMO_RATE:-1}" = 0 ]; then
    sql "INSERT OR REPLACE INTO settings(key, value, category) VALUES ('first_boot_complete', 'true', 'system')" \
      || { echo "gateway: database setup failed"; return 1; }
    gw_wait_portal
    return
  fi
  sql "INSERT OR REPLACE INTO settings(key, value, category) VALUES ('first_boot_complete', 'true', 'system');
       UPDATE timer_rates SET is_active = 0;
       INSERT INTO timer_rates(amount_pesos, duration_mins, rate_type, is_promo, promo_label, sort_order, is_active, created_at, updated_at)
         VALUES (1, 1, 'time', 0, '', 0, 1, '$now', '$now')" || { echo "gateway: database setup failed"; return 1; }
  gw_wait_portal
}

# The portal keeps its page data in memory for up to a second; a change
# written straight into the database (as above) shows once "/" stops
# sending to the setup wizard.
gw_wait_portal() {
  local code
  for _ in $(seq 1 50); do
    code=$(in_gw curl -s -m 1 -o /dev/null -w '%{http_code}' "http://127.0.0.1:3000/")
    [ "$code" = 200 ] && return 0
    sleep 0.1
  done
  echo "gateway: the portal still sends to the setup wizard"; return 1
}

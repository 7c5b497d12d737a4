#!/usr/bin/env bash
# The gateway test bed of the end-to-end purchase and the portal benchmark,
# sourced by tests/e2e/purchase.sh and bench/portal_bench.sh.
#
# Three network namespaces of our own: a LAN client with a fixed MAC, the
# gateway running the built program, and a WAN host with a web server. The
# program runs in its own mount namespace with tmpfs over /opt and an
# overlay over /etc, so it can write /opt/quelvano, /etc/ppp, /etc/wireguard
# and /etc/quelvano without touching this machine; reboot, systemctl,
# logread, pppoe-server and wg are fakes first on its PATH. Nothing outside
# the three namespaces is ever addressed.
#
# The caller sets SRC, BIN and HERE (this folder), then calls gw_up; the EXIT
# trap removes everything. gw_up leaves the program answering on the
# gateway, the setup marked done and a single rate of 1 peso for 1 minute.

TAG="qvp$$"
GW_VAR="${GW_VAR:-}"
NS_GW="${TAG}gw"; NS_CL="${TAG}cl"; NS_WAN="${TAG}wan"
WORK=$(mktemp -d "/tmp/${TAG}.XXXX")
CLIENT_MAC="00:16:3e:5a:00:23"
CLIENT_MAC_UC="00:16:3E:5A:00:23"
CLIENT_IP="10.0.0.23"
GW_LAN="10.0.0.1"
WAN_HOST="198.51.100.1"
GW_WAN="198.51.100.2"
TOKEN="e2e-esp32-token-$$"
PIDS=()

cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  for ns in "$NS_CL" "$NS_GW" "$NS_WAN"; do
    # processes still inside a namespace (browser children) end with it
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  if [ "${KEEP_WORK:-0}" != 1 ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_cl() { ip netns exec "$NS_CL" "$@"; }
in_gw() { ip netns exec "$NS_GW" "$@"; }

gw_up() {
# ---- namespaces ------------------------------------------------------------
echo "gateway: namespaces $NS_CL / $NS_GW / $NS_WAN"
ip netns add "$NS_CL" && ip netns add "$NS_GW" && ip netns add "$NS_WAN" || return 1
ip link add "${TAG}l0" type veth peer name "${TAG}l1" || return 1
ip link add "${TAG}w0" type veth peer name "${TAG}w1" || return 1
ip link set "${TAG}l0" netns "$NS_GW" name lan0
ip link set "${TAG}l1" netns "$NS_CL" name eth0
ip link set "${TAG}w0" netns "$NS_GW" name wan0
ip link set "${TAG}w1" netns "$NS_WAN" name eth0
for ns in "$NS_CL" "$NS_GW" "$NS_WAN"; do ip -n "$ns" link set lo up; done
ip -n "$NS_CL" link set eth0 address "$CLIENT_MAC"
ip -n "$NS_CL" addr add "$CLIENT_IP/24" dev eth0 && ip -n "$NS_CL" link set eth0 up
ip -n "$NS_CL" route add default via "$GW_LAN"
ip -n "$NS_GW" addr add "$GW_LAN/24" dev lan0 && ip -n "$NS_GW" link set lan0 up
ip -n "$NS_GW" addr add "$GW_WAN/24" dev wan0 && ip -n "$NS_GW" link set wan0 up
ip -n "$NS_GW" route add default via "$WAN_HOST"
ip -n "$NS_WAN" addr add "$WAN_HOST/24" dev eth0 && ip -n "$NS_WAN" link set eth0 up
in_gw sysctl -q -w net.ipv4.ip_forward=1

# ---- the WAN host ------------------------------------------------------------
mkdir -p "$WORK/wan"
echo "hello-from-wan" > "$WORK/wan/index.html"
ip netns exec "$NS_WAN" python3 -m http.server 80 --bind "$WAN_HOST" --directory "$WORK/wan" \
  >"$WORK/wan.log" 2>&1 &
PIDS+=($!)

# ---- fakes first on the program's PATH -----------------------------------------
mkdir -p "$WORK/fakebin"
for c in reboot systemctl logread pppoe-server; do
  printf '#!/bin/sh\necho "%s $*" >> %s/fake-calls.log\nexit 0\n' "$c" "$WORK" > "$WORK/fakebin/$c"
done
cat > "$WORK/fakebin/wg" <<EOF
#!/bin/sh
echo "wg \$*" >> $WORK/fake-calls.log
case "\$1" in
  genkey) echo "eE2eFakePrivateKeyAAAAAAAAAAAAAAAAAAAAAAAAA=" ;;
  pubkey) cat >/dev/null; echo "eE2eFakePublicKeyBBBBBBBBBBBBBBBBBBBBBBBBBB=" ;;
esac
exit 0
EOF
chmod +x "$WORK/fakebin/"*

# ---- configuration ------------------------------------------------------------
# GW_VAR (optional): a folder whose config/ and data/ the program uses instead
# of fresh ones, so a development run keeps its state; its config is written
# only when missing.
CONF_OUT="$WORK/quelvano.json"
if [ -n "${GW_VAR:-}" ]; then
  mkdir -p "$GW_VAR/config" "$GW_VAR/data"
  if [ -f "$GW_VAR/config/quelvano.json" ]; then
    TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["coinslot"]["esp32Token"])' \
      "$GW_VAR/config/quelvano.json" 2>/dev/null || echo "$TOKEN")
  fi
  CONF_OUT="$WORK/quelvano.new.json"
fi
cat > "$CONF_OUT" <<EOF
{
  "machine": {"name": "e2e", "devMode": false},
  "network": {"mode": "router",
              "wan": {"interface": "wan0", "type": "static", "ip": "$GW_WAN"},
              "lan": {"interface": "lan0", "ip": "$GW_LAN", "netmask": "255.255.255.0"},
              "antiHotspot": false},
  "coinslot": {"esp32Enabled": true, "esp32Token": "$TOKEN", "pulseValue": 1},
  "portal": {"title": "E2E Piso WiFi", "billingMode": "time", "announcement": "Welcome <b>guest</b>"},
  "admin": {"username": "admin", "password": "e2e-admin-pass"},
  "cloud": {"cloudUrl": "http://$WAN_HOST:9"}
}
EOF

# ---- the program in its own mount namespace --------------------------------------
cat > "$WORK/run-gw.sh" <<EOF
#!/bin/sh
set -e
mount -t tmpfs tmpfs /opt
mkdir -p /opt/quelvano/config /opt/quelvano/data /opt/quelvano/scripts $WORK/etc-up
mount -t tmpfs tmpfs $WORK/etc-up
mkdir -p $WORK/etc-up/u $WORK/etc-up/w
mount -t overlay overlay -o lowerdir=/etc,upperdir=$WORK/etc-up/u,workdir=$WORK/etc-up/w /etc
mkdir -p /etc/ppp /etc/wireguard /etc/quelvano
mount -t tmpfs tmpfs /etc/ppp
mount -t tmpfs tmpfs /etc/wireguard
mount -t tmpfs tmpfs /etc/quelvano
if [ -n "${GW_VAR:-}" ]; then
  [ -f "$GW_VAR/config/quelvano.json" ] || cp $WORK/quelvano.new.json "$GW_VAR/config/quelvano.json"
  mount --bind "$GW_VAR/config" /opt/quelvano/config
  mount --bind "$GW_VAR/data" /opt/quelvano/data
else
  cp $WORK/quelvano.json /opt/quelvano/config/quelvano.json
fi
cp -r $SRC/web /opt/quelvano/web
cd /opt/quelvano
export PATH=$WORK/fakebin:\$PATH
export QUELVANO_CONFIG=/opt/quelvano/config/quelvano.json
export QUELVANO_DB_DIR=/opt/quelvano/data
export QUELVANO_BASE_DIR=/opt/quelvano
# The gateway's port 80 in front of the program, as on the machine.
python3 $HERE/front_proxy.py 80 3000 &
echo \$! > $WORK/proxy.pid
exec $BIN
EOF
chmod +x "$WORK/run-gw.sh"
ip netns exec "$NS_GW" unshare -m --propagation private "$WORK/run-gw.sh" >"$WORK/quelvano.out" 2>"$WORK/quelvano.err" &
GW_PID=$!
PIDS+=($GW_PID)

up=0
for _ in $(seq 1 100); do
  if in_gw curl -s -m 1 -o /dev/null "http://127.0.0.1:3000/api/health"; then up=1; break; fi
  sleep 0.1
done
if [ $up != 1 ]; then
  echo "gateway: program did not answer /api/health"; tail -30 "$WORK/quelvano.err"; return 1
fi
[ -f "$WORK/proxy.pid" ] && PIDS+=("$(cat "$WORK/proxy.pid")")

# The database lives on the program's tmpfs; reach it through the program's
# own mount namespace (ip netns exec, unshare and run-gw.sh all exec, so
# GW_PID is the program itself).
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

# Setup done; for the tests one rate of 1 peso for 1 minute (so expiry comes
# within the test), unless GW_DEMO_RATE=0 keeps the rates as they are.
NOW=$(date '+%Y-%m-%d %H:%M:%S%:z')
if [ "${GW_DEMO_RATE:-1}" = 0 ]; then
  sql "INSERT OR REPLACE INTO settings(key, value, category) VALUES ('first_boot_complete', 'true', 'system')" \
    || { echo "gateway: database setup failed"; return 1; }
  return 0
fi
sql "INSERT OR REPLACE INTO settings(key, value, category) VALUES ('first_boot_complete', 'true', 'system');
     UPDATE timer_rates SET is_active = 0;
     INSERT INTO timer_rates(amount_pesos, duration_mins, rate_type, is_promo, promo_label, sort_order, is_active, created_at, updated_at)
       VALUES (1, 1, 'time', 0, '', 0, 1, '$NOW', '$NOW')" || { echo "gateway: database setup failed"; return 1; }

}

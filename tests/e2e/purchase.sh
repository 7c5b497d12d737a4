#!/usr/bin/env bash
# End-to-end coin purchase through the real program, firewall and browser.
#
#   tests/e2e/purchase.sh [BUILD_DIR]      (root; default build dir: build)
#
# The test bed of scripts/testbed with one client (tests/e2e/gateway_lib.sh):
# a LAN client with a fixed MAC, the gateway running the built program in
# the bed's sandbox (tmpfs over its fixed paths, recording stand-ins for
# reboot, systemctl, logread, pppoe-server and wg first on its PATH) behind
# the bed's port-80 front, and the WAN host. Nothing outside the bed's
# namespaces is ever addressed.
#
# Checks: the client's plain HTTP to the WAN host lands on the portal; the
# client claims the coin slot; a coin arrives through the ESP32 route and is
# pushed live on /ws/portal; on done the session starts, the MAC and IP are
# in the allowed sets and the WAN host answers; pause captures the client
# again, resume frees it; at expiry it is captured again. Then the same
# purchase in headless Chromium (screenshots in BUILD_DIR/e2e-artifacts).
#
# Exit status 0 when every check passed; the last line reads
# "N passed, M failed".
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
SKIP_BROWSER=${SKIP_BROWSER:-0}
. "$HERE/e2e_lib.sh"
e2e_begin purchase "${1:-}"
e2e_up
ok "program answers /api/health"

post() { in_cl $CURL -X POST "$@"; }
coin() { in_cl $CURL -X POST -H "X-ESP32-Token: $TOKEN" -H 'Content-Type: application/json' \
           -d "{\"deviceId\":\"e2e-esp32\",\"pulses\":$1}" "http://$GW_LAN:3000/api/esp32/coin"; }
captured() { body_of "http://$WAN_HOST/" | grep -q 'id="qv-portal"'; }
reaches_wan() { body_of "http://$WAN_HOST/" | grep -qx 'wan-ok'; }
in_set() { in_gw nft list set inet quelvano "$1" 2>/dev/null | grep -qi "$2"; }
wait_until() { local t=$1; shift; for _ in $(seq 1 $((t * 5))); do "$@" && return 0; sleep 0.2; done; return 1; }

# ---- the ESP32 board: register, then approved by the operator -----------------------
e2e_coin_acceptor e2e-esp32

# ---- 1. captured before paying ------------------------------------------------------
log "unpaid client"
check "probe /generate_204 to the WAN host redirects to the portal" \
  test "$(code_of "http://$WAN_HOST/generate_204")" = "302 http://$GW_LAN/"
page=$(body_of "http://$WAN_HOST/")
check "plain HTTP to the WAN host lands on the landing page" grep -q 'data-page="landing"' <<<"$page"
check "landing page shows the 1-peso rate" grep -q 'data-peso="1"' <<<"$page"
check "announcement is escaped" grep -q 'Welcome &lt;b&gt;guest&lt;/b&gt;' <<<"$page"
if reaches_wan; then bad "unpaid client does not reach the WAN host"; else ok "unpaid client does not reach the WAN host"; fi

# ---- 2. claim, coin live, done ------------------------------------------------------------
log "purchase"
in_cl python3 "$HERE/portal_client.py" ws "ws://$GW_LAN/ws/portal" 8 "$WORK/ws.log" &
WS_PID=$!; PIDS+=($WS_PID)
wait_until 5 grep -qs '^open' "$WORK/ws.log"
claim=$(post "http://$GW_LAN/api/portal/claim-coinslot")
check "claim-coinslot answers success with lockDuration 60" grep -q '"lockDuration":60' <<<"$claim"
c=$(coin 1)
check "ESP32 coin accepted" grep -q '"status":"accepted"' <<<"$c"
check "coin:inserted pushed live to the portal socket" \
  wait_until 5 grep -qs '"event":"coin:inserted".*"total":1' "$WORK/ws.log"
rel=$(post "http://$GW_LAN/api/portal/release-coinslot")
check "release-coinslot (done) answers success" grep -q '"success":true' <<<"$rel"
sess=$(body_of "http://$GW_LAN/api/portal/session")
check "session is active after done" grep -q '"active":true' <<<"$sess"
check "session:start pushed to the portal socket" wait_until 5 grep -qs '"event":"session:start"' "$WORK/ws.log"
check "client MAC in allowed_macs" in_set allowed_macs "$CLIENT_MAC"
check "client MAC and IP in allowed_clients" in_set allowed_clients "$CLIENT_MAC . $CLIENT_IP"
check "paid client reaches the WAN host" wait_until 5 reaches_wan
check "probe now answers 204" test "$(code_of "http://$GW_LAN/generate_204")" = "204 "
page=$(body_of "http://$GW_LAN/")
check "status page rendered for the paying client" grep -q 'data-page="status"' <<<"$page"

# ---- 3. pause and resume ------------------------------------------------------------------
log "pause / resume"
check "pause answers success" grep -q '"success":true' <<<"$(post "http://$GW_LAN/api/portal/pause")"
check "paused client is captured again" wait_until 5 captured
check "resume answers success" grep -q '"success":true' <<<"$(post "http://$GW_LAN/api/portal/resume")"
check "resumed client reaches the WAN host" wait_until 5 reaches_wan

# ---- 4. expiry ----------------------------------------------------------------------------------
log "waiting for the 1-minute session to expire"
check "expired client is captured again" wait_until 90 captured
if in_set allowed_macs "$CLIENT_MAC"; then bad "MAC left allowed_macs at expiry"; else ok "MAC left allowed_macs at expiry"; fi

# ---- 5. the same purchase in headless Chromium ------------------------------------------------
if [ "$SKIP_BROWSER" != 1 ]; then
  log "browser purchase"
  mkdir -p "$ART"
  COIN_CMD="curl -s -m 5 -X POST -H X-ESP32-Token:$TOKEN -H Content-Type:application/json -d '{\"deviceId\":\"e2e-esp32\",\"pulses\":3}' http://$GW_LAN:3000/api/esp32/coin"
  if in_cl python3 "$HERE/portal_client.py" browser "http://$WAN_HOST/generate_204" "$COIN_CMD" "$ART" >"$WORK/browser.log" 2>&1; then
    ok "browser: rates shown, coin live, status page counts down"
  else
    bad "browser purchase"
  fi
  sed 's/^/    /' "$WORK/browser.log"
fi

e2e_end

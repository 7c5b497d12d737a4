#!/usr/bin/env bash
# The portal as a customer finds it, through the real program, firewall and
# a headless browser on a 390-pixel screen, in the test bed's namespaces.
#
#   tests/e2e/portal_pages.sh [BUILD_DIR]      (root; default build dir: build)
#
# Checks: a request captured from the unpaid client to an outside address
# (a typed URL, "/favicon.ico") is redirected to the portal while one to
# the gateway keeps its 404; the theme and a promotion set through the
# administration API show on the landing page; then the landing and status
# pages in Chromium with and without JavaScript, and at 360x640 their order,
# layout shift and running total, the program frozen (SIGSTOP) under the
# buttons and the held coin slot, and the wait said past the wrong-voucher
# limit (tests/e2e/portal_pages.py; screenshots in BUILD_DIR/e2e-artifacts).
#
# Exit status 0 when every check passed; the last line reads
# "N passed, M failed".
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/e2e_lib.sh"
e2e_begin portal_pages "${1:-}"
# The pages as they are with the prize wheel switched on (off, they carry
# none: the page tests of tests/portal).
GW_SPIN_WHEEL=1 e2e_up

# ---- captured requests ----------------------------------------------------------------------------
check "a typed URL to an outside host is sent to the portal" \
  test "$(code_of "http://$WAN_HOST/news/today.html")" = "302 http://$GW_LAN/"
check "/favicon.ico of an outside host is sent to the portal" \
  test "$(code_of "http://$WAN_HOST/favicon.ico")" = "302 http://$GW_LAN/"
check "/favicon.ico of the gateway keeps its 404" \
  test "$(code_of "http://$GW_LAN/favicon.ico")" = "404 "

# ---- theme and promotion through the administration API ---------------------------------------------
token=$(in_cl $CURL -X POST -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"e2e-admin-pass"}' "http://$GW_LAN/api/admin/login" |
  python3 -c 'import json,sys; print(json.load(sys.stdin).get("token",""))' 2>/dev/null)
check "admin login" test -n "$token"
admin() { in_cl $CURL -H "Authorization: Bearer $token" -H 'Content-Type: application/json' "$@"; }
theme=$(admin -X PUT -d '{"template":"emerald-zone","coinScreenTitle":"Drop your coins here"}' "http://$GW_LAN/api/admin/theme")
check "theme preset set" grep -q '"template":"emerald-zone"' <<<"$theme"
today=$(date +%F); tomorrow=$(date -d tomorrow +%F)
promo=$(admin -X POST -d "{\"name\":\"Rainy day promo\",\"pesos\":3,\"minutes\":45,\"startDate\":\"$today\",\"endDate\":\"$tomorrow\"}" \
  "http://$GW_LAN/api/admin/promo-rates")
check "promotion created" grep -q '"name":"Rainy day promo"' <<<"$promo"
check "the portal lists today's promotion" \
  grep -q 'Rainy day promo' <<<"$(in_cl $CURL "http://$GW_LAN/api/portal/promo-rates")"
python3 -c 'import base64,sys; sys.stdout.buffer.write(base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="))' >"$WORK/bg.png"
up=$(in_cl curl -s -m 5 -H "Authorization: Bearer $token" -F "file=@$WORK/bg.png;filename=Photo.PNG" \
  "http://$GW_LAN/api/admin/theme/upload/background")
check "background uploaded" grep -q '"url":"/theme/background.png"' <<<"$up"
hdrs=$(in_cl curl -s -m 5 -D - -o /dev/null "http://$GW_LAN/theme/background.png")
check "background served as image/png with nosniff" \
  bash -c 'grep -qi "^content-type: image/png" <<<"$1" && grep -qi "^x-content-type-options: nosniff" <<<"$1"' _ "$hdrs"

# A voucher the paying customer adds on the status page.
VOUCHER=$(admin -X POST -d '{"count":1,"durationMins":60,"pricePesos":0}' "http://$GW_LAN/api/admin/vouchers/generate" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["vouchers"][0]["code"])' 2>/dev/null)
check "a voucher for the status page" test -n "$VOUCHER"

rate=$(admin -X POST -d '{"amountPesos":5,"durationMins":60}' "http://$GW_LAN/api/admin/timer-rates")
check "a second rate (5 pesos for an hour) beside the bed's 1 peso a minute" grep -q '"durationMins":60' <<<"$rate"

# ---- the pages in Chromium ---------------------------------------------------------------------------
mkdir -p "$ART"
COIN_CMD="curl -s -m 5 -X POST -H X-ESP32-Token:$TOKEN -H Content-Type:application/json -d '{\"deviceId\":\"e2e-esp32\",\"pulses\":3}' http://$GW_LAN:3000/api/esp32/coin"
e2e_coin_acceptor e2e-esp32
# On fewer than four cores (two shared with other work, say) every wait of
# the browser steps, and the steps' own limit, are twice as long.
export QV_E2E_SCALE=${QV_E2E_SCALE:-$(($(nproc) >= 4 ? 1 : 2))}
if timeout $((180 * QV_E2E_SCALE)) ip netns exec "$NS_CL" python3 "$HERE/portal_pages.py" "http://$WAN_HOST/some/typed/page" \
    "$COIN_CMD" "$ART" "http://$GW_LAN/" "$VOUCHER" "$GW_PID" >"$WORK/pages.log" 2>&1; then
  ok "browser: pages with and without JavaScript"
else
  bad "browser: pages with and without JavaScript"
fi
sed 's/^/    /' "$WORK/pages.log"

e2e_end

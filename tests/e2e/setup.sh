#!/usr/bin/env bash
# First boot of a new machine through the real program and a headless
# browser, in the namespaces of the test bed (tests/e2e/gateway_lib.sh).
#
#   tests/e2e/setup.sh [BUILD_DIR]      (root; default build dir: build)
#
# The bed's program starts with its setup not yet done. Checks: a customer's
# plain HTTP lands on the setup wizard; the wizard carries none of the
# configured secrets; Chromium in the client namespace fills it in and is
# sent to the admin panel at the machine's own address; afterwards the wizard redirects to the login, a
# second submission is refused, the stored hash is the new password's (and
# the login accepts it where the login route is built), the configuration
# file holds the new names and exactly the wizard's prices are active.
# Screenshots in BUILD_DIR/e2e-artifacts. Nothing outside the bed is
# addressed. Exit status 0 when every check passed; the last line reads
# "N passed, M failed".
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
NEW_PASS="Fresh-Start 2026"
. "$HERE/e2e_lib.sh"
e2e_begin setup "${1:-}"
GW_DEMO_RATE=0 e2e_up
# A machine fresh from the box: no completed setup.
sql "DELETE FROM settings WHERE key = 'first_boot_complete'" || { echo "0 passed, 1 failed"; exit 1; }
ok "program answers /api/health"

config_file() { nsenter -t "$GW_PID" -m -- cat /opt/quelvano/config/quelvano.json; }
json_at() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1].split("."): v=v[k]
print(v)' "$1"; }

log "before setup"
# The portal keeps its page data in memory for up to a second: the change
# written straight into the database shows within that (bounded wait).
sent_to_setup() {
  for _ in $(seq 1 50); do
    [ "$(code_of "http://$GW_LAN/")" = "302 http://$GW_LAN/setup" ] && return 0
    sleep 0.1
  done
  return 1
}
check "the portal sends a new machine to /setup" sent_to_setup
page=$(body_of "http://$GW_LAN/setup")
check "GET /setup shows the wizard" grep -q 'id="qv-setup-form"' <<<"$page"
check "the wizard shows the stored LAN address" grep -q "value=\"$GW_LAN\"" <<<"$page"
if grep -q -e 'e2e-admin-pass' -e "$TOKEN" <<<"$page"; then bad "the wizard carries no secret"; else ok "the wizard carries no secret"; fi

log "browser setup"
mkdir -p "$ART"
app_flag=()
if [ ! -f "$SRC/admin/dist/index.html" ]; then
  log "no admin/dist: the browser stops at /admin/ (build the administration application to see it)"
  app_flag=(--no-app)
fi
if in_cl python3 "$HERE/setup_client.py" "http://$WAN_HOST/" "$NEW_PASS" "$ART" "$GW_LAN" "${app_flag[@]}" >"$WORK/browser.log" 2>&1; then
  ok "browser: wizard filled in, submitted, sent on to the admin panel's sign-in"
else
  bad "browser setup"
fi
sed 's/^/    /' "$WORK/browser.log"

log "after setup"
check "GET /admin is sent on to /admin/ (301)" test "$(code_of "http://$GW_LAN/admin")" = "301 http://$GW_LAN/admin/"
check "GET /setup now redirects to the login" \
  test "$(code_of "http://$GW_LAN/setup")" = "302 http://$GW_LAN/admin/login"
again=$(in_cl $CURL -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -d '{"adminPassword":"taken-over"}' "http://$GW_LAN/setup")
check "a second submission is refused (403)" test "$again" = 403
hash=$(sql "SELECT value FROM settings WHERE key = 'admin_password_hash'")
check "the stored hash is bcrypt" grep -qE '^\$2[aby]\$10\$' <<<"$hash"
verify='import crypt,sys; sys.exit(0 if crypt.crypt(sys.argv[1], sys.argv[2]) == sys.argv[2] else 1)'
check "the stored hash is the new password's" python3 -W ignore -c "$verify" "$NEW_PASS" "$hash"
if python3 -W ignore -c "$verify" "taken-over" "$hash"; then bad "the refused submission changed nothing"; else ok "the refused submission changed nothing"; fi
login=$(in_cl $CURL -o "$WORK/login.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$NEW_PASS\"}" "http://$GW_LAN/api/admin/login")
case "$login" in
  404) log "no login route in this build: the password was checked against the stored hash above" ;;
  *) check "the admin login accepts the new password" test "$login" = 200 ;;
esac
conf=$(config_file)
check "machine name saved" test "$(json_at machine.name <<<"$conf")" = "Sari-sari Store 7"
check "SSID saved" test "$(json_at network.hotspot.ssid <<<"$conf")" = "Piso WiFi 7"
check "WAN type kept" test "$(json_at network.wan.type <<<"$conf")" = "static"
rates=$(sql "SELECT amount_pesos, duration_mins, sort_order FROM timer_rates WHERE is_active = 1 ORDER BY sort_order" | tr '\n' ' ')
check "exactly the wizard's five prices are active ($rates)" \
  test "$rates" = "1.0|10|1 5.0|60|2 10.0|130|3 20.0|300|4 50.0|1440|5 "

e2e_end

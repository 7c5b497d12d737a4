#!/usr/bin/env bash
# The administration application in headless Chromium against the real
# program on the test bed.
#
#   tests/e2e/admin/run.sh [BUILD_DIR] [FILTER]   (root; default build dir: build)
#
# The bed of tests/e2e/gateway_lib.sh (one client namespace with a fixed MAC,
# the gateway running the built program in its sandbox, the WAN host), with
# the built application (admin/dist) mounted where the program serves it.
# The operator's browser runs in the gateway namespace and opens
# http://127.0.0.1:3000/admin/; the customer is the client namespace.
# admin-harness.mjs runs every *.spec.mjs of this folder at a phone and a
# desktop viewport; screenshots go to BUILD_DIR/test-artifacts/admin/.
# FILTER (optional) keeps the tests whose name or spec file name contains it.
#
# Exit status 0 when every test passed; the last line reads
# "N passed, M failed".
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
e2e_begin "admin e2e" "${1:-}"
DIST="$SRC/admin/dist"
export QV_E2E_ARTIFACTS="$BUILD/test-artifacts/admin"
export QV_E2E_FILTER="${2:-}"
[ -f "$DIST/index.html" ] || { echo "admin e2e: no application at $DIST (build the admin_app target)"; exit 1; }
[ -d "$SRC/admin/node_modules/playwright-core" ] || { echo "admin e2e: admin/node_modules is missing (npm ci)"; exit 1; }

# Two phones: the second waits for the coin slot the first lets go.
GW_CLIENTS=2 e2e_up

# The application where the program serves it: admin/dist below its
# working folder, inside the program's own mount namespace.
nsenter -t "$GW_PID" -m -- sh -c 'mkdir -p /opt/quelvano/admin/dist && mount --bind "$1" /opt/quelvano/admin/dist' \
  sh "$DIST" || { echo "admin e2e: could not mount the application"; echo "0 passed, 1 failed"; exit 1; }

# The network coin acceptor the coin tests drop coins through.
e2e_coin_acceptor e2e-esp32

mkdir -p "$QV_E2E_ARTIFACTS"
export QV_E2E_NS_CLIENT="$NS_CL" QV_E2E_CLIENT_MAC="$CLIENT_MAC" QV_E2E_CLIENT_IP="$CLIENT_IP" \
  QV_E2E_GW_LAN="$GW_LAN" QV_E2E_WAN_HOST="$WAN_HOST" QV_E2E_ESP32_TOKEN="$TOKEN" \
  QV_E2E_ADMIN_PASSWORD="e2e-admin-pass" QV_E2E_GW_PID="$GW_PID" QV_E2E_DB="$DB" \
  QV_E2E_BASE="http://127.0.0.1:3000" QV_E2E_NS_CLIENT2="${NS_CL%-c1}-c2" QV_E2E_CLIENT2_MAC="02:51:00:00:00:02"
# The run's limit: 540 s where four free cores take about 4 minutes,
# scaled to this machine (time_factor.mjs); the harness starts no test that
# could not end within it, and reports those left as not run. The outer
# limit is a last resort a minute later, for a harness that hangs itself.
limit=$(node "$HERE/time_factor.mjs" 540)
export QV_E2E_SUITE_LIMIT_S="$limit"
in_gw timeout -k 10 $((limit + 60)) node "$HERE/admin-harness.mjs" "$SRC" 2>&1
rc=$?
[ $rc = 124 ] && echo "admin e2e: the harness was ended by the outer limit of $((limit + 60)) s"
if [ $rc != 0 ]; then
  echo "---- program stderr (last 40 lines)"; tail -40 "$WORK/quelvano.err"
fi
exit $rc

# shellcheck shell=bash disable=SC2034  # sets what the sourcing test reads
# The start and end every end-to-end test script shares, sourced first:
#
#   . "$(dirname "$0")/e2e_lib.sh"          (from this folder; ../e2e_lib.sh below it)
#   e2e_begin NAME "${1:-}"                  BUILD, BIN, ART; skip without root
#   GW_DEMO_RATE=0 e2e_up                    the bed with the program (gateway_lib.sh)
#   check "what" command ...                 counted as passed or failed
#   e2e_end                                  the tally line and the exit status
#
# It brings in tests/e2e/gateway_lib.sh (the bed, the program, in_cl, in_gw,
# sql, and the clean-up of everything at exit). Each check prints "ok" or
# "FAIL" with its name; e2e_end shows the program's last lines after a
# failure and prints "N passed, M failed" last.

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
E2E="$SRC/tests/e2e"
. "$E2E/gateway_lib.sh"

# e2e_begin NAME [BUILD_DIR]: BUILD (default the checkout's build), BIN (its
# program) and ART (its screenshot folder); without root the test is
# skipped (a pass), without a program it fails.
e2e_begin() {
  E2E_NAME=$1
  BUILD=$(cd "${2:-$SRC/build}" && pwd) || { echo "$E2E_NAME: no build folder ${2:-}"; exit 1; }
  BIN="$BUILD/quelvano"
  ART="$BUILD/e2e-artifacts"
  if [ "$(id -u)" != 0 ]; then echo "$E2E_NAME: needs root (skipped)"; echo "0 passed, 0 failed"; exit 0; fi
  [ -x "$BIN" ] || { echo "$E2E_NAME: no program at $BIN"; exit 1; }
  PASS=0
  FAIL=0
}

# The bed with the program answering (gw_up), or the test ends failed.
e2e_up() {
  gw_up || { echo "0 passed, 1 failed"; exit 1; }
}

log() { echo "$E2E_NAME: $*"; }
ok() { PASS=$((PASS + 1)); echo "  ok   $*"; }
bad() { FAIL=$((FAIL + 1)); echo "  FAIL $*"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }

# Requests from the phone (the client namespace), each bounded.
CURL="curl -s -m 5"
body_of() { in_cl $CURL "$1"; }
code_of() { in_cl $CURL -o /dev/null -w '%{http_code} %{redirect_url}' "$1"; }

# The network coin acceptor ID (default e2e-esp32) registered from the
# phone and approved as the operator would.
e2e_coin_acceptor() {
  local id=${1:-e2e-esp32}
  in_cl $CURL -X POST -H "X-ESP32-Token: $TOKEN" -H 'Content-Type: application/json' \
    -d "{\"deviceId\":\"$id\",\"firmwareVer\":\"1.0\"}" "http://$GW_LAN:3000/api/esp32/register" >/dev/null
  sql "UPDATE esp32_devices SET status = 'approved' WHERE device_id = '$id'"
}

# The program's last lines when something failed, then the tally; the
# status is the test's.
e2e_end() {
  if [ "$FAIL" -gt 0 ]; then
    echo "---- program stderr (last 40 lines)"
    tail -40 "$WORK/quelvano.err"
  fi
  echo "$PASS passed, $FAIL failed"
  [ "$FAIL" = 0 ]
}

#!/usr/bin/env bash
# The after-school rush against the built program on the namespace test bed
# (see rush.py for what it plays): bursts of five purchases, then twenty
# pauses by the operator in the second twenty sessions run out, while a
# running customer reads its own session five times a second.
#
#   bench/soak/rush.sh [BUILD_DIR]    (root)
#
# SLOW_COMMANDS (default 0.3) makes every nft and tc command the program
# runs that many seconds slower, as a busy board's are (0: as they are).
# The result lands in BUILD_DIR/rush-result.json; exit status 0 when every
# purchase of a burst was answered 200 within 2 s and every read 200 within
# 1 s.
set -u
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
BIN="$BUILD/quelvano"
OUT="$BUILD/rush-result.json"
SLOW=${SLOW_COMMANDS:-0.3}
[ "$(id -u)" = 0 ] || { echo "rush.sh: needs root"; exit 1; }
[ -x "$BIN" ] || { echo "rush.sh: no program at $BIN"; exit 1; }
export GW_CLIENTS=46
export GW_BANDWIDTH_KBPS=${GW_BANDWIDTH_KBPS:-10000000}
. "$SRC/tests/e2e/gateway_lib.sh"
if [ "$SLOW" != 0 ]; then
  gw_slow_commands "$SLOW"
  echo "rush: every nft and tc command $SLOW s slower"
fi
gw_up || exit 1
pid=$GW_PID
python3 "$SRC/bench/soak/rush.py" --prefix "$TAG" --admin-password e2e-admin-pass --out "$OUT"
rc=$?
kill -0 "$pid" 2>/dev/null || { echo "rush: the program is gone"; rc=1; }
cp "$WORK/quelvano.err" "$BUILD/rush-program.log" 2>/dev/null
echo "rush: machine $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
exit $rc

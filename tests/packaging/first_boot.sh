#!/usr/bin/env bash
# The packaged program's first boot on a bare board, black-box:
#   tests/packaging/first_boot.sh PACKAGE.deb [EMULATOR]
# EMULATOR (qemu-aarch64-static, qemu-arm-static) runs an ARM package on this
# machine; without it the package must be native.
#
# The program starts from an empty configuration ("{}") and an empty data
# folder in a network namespace that holds only its loopback (none of the
# interfaces the defaults name exist), answers /api/health, sends the landing
# page to the setup wizard, and ends with status 0 soon after SIGTERM. Runs
# in namespaces of its own (tests/packaging/sandbox.sh); skipped unless root.
set -uo pipefail

deb="$1"
emu="${2:-}"
here=$(cd "$(dirname "$0")" && pwd)
# Emulation starts the program several times slower than a board does.
start_limit="${QV_FIRST_BOOT_LIMIT:-60}"
stop_limit=10

[[ $(id -u) -eq 0 ]] || { echo "skip: the first boot needs root (namespaces)"; exit 0; }
scratch=$(mktemp -d /tmp/qvboot.XXXXXX)
. "$here/sandbox.sh"
. "$here/serve_checks.sh"
trap 'sb_cleanup; rm -rf "$scratch"' EXIT

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
label="first boot${emu:+ under $emu}"

root="$scratch/root"
dpkg -x "$deb" "$root"
mkdir -p "$scratch/data"
echo '{}' > "$scratch/config.json"

t0=$SECONDS
if SB_NETWORK=bare SB_START_LIMIT="$start_limit" sb_start "$root" "$scratch/config.json" "$scratch/data" "$emu"; then
  ok "starts from {} in a bare namespace and answers /api/health ($((SECONDS - t0)) s)"
  first_boot_answers sb_curl

  kill -TERM "$SB_PID"
  t1=$SECONDS
  for _ in $(seq 1 $((stop_limit * 10))); do
    kill -0 "$SB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SB_PID" 2>/dev/null; then
    bad "still running $stop_limit s after SIGTERM"
    kill -KILL "$SB_PID"
  fi
  status=0
  wait "$SB_PID" || status=$?
  SB_PID=""
  [[ $status == 0 ]] && ok "SIGTERM ends it with status 0 ($((SECONDS - t1)) s)" || bad "status after SIGTERM: $status"
else
  bad "did not start: $(tail -5 "$SB_LOG")"
fi
((failed == 0)) || { echo "--- program log (last 30 lines)"; tail -30 "$SB_LOG"; }

echo "$label: $passed passed, $failed failed"
[[ $failed -eq 0 ]]

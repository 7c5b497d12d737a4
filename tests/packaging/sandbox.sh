# shellcheck shell=bash
# Runs the packaged program black-box, sourced by the package checks and the
# memory driver. The program gets a network namespace of its own (loopback,
# "wan0" and "lan0", each a veth pair with its peer inside too) and a mount namespace with tmpfs over /opt, an
# overlay over /etc (tmpfs over /etc/ppp, /etc/wireguard, /etc/quelvano),
# tmpfs over /sys/class/gpio when this machine has one, and stand-ins for
# reboot, systemctl, logread, pppoe-server, wg and dropbear first on its PATH.
# So whatever it does to nftables, tc, PPP, WireGuard or GPIO stays inside.
#
#   sb_start ROOT CONFIG DATA [EMULATOR]
#       ROOT: a tree holding opt/quelvano (the extracted package); CONFIG: the
#       configuration file to start with (copied, mode 0600); DATA: a folder
#       of this machine mounted as /opt/quelvano/data (kept across starts);
#       EMULATOR: qemu-aarch64-static, qemu-arm-static or empty (native).
#       Sets SB_PID (the program itself) and SB_LOG; waits for /api/health
#       (at most SB_START_LIMIT seconds, default 30). SB_NETWORK=bare leaves
#       the namespace with its loopback alone (no wan0, no lan0).
#   sb_stop        SIGTERM, waits for the end, sets SB_STATUS
#   sb_curl ARGS   curl inside the program's network namespace
#   sb_rss_kib     VmRSS of the program (of the emulator under qemu)
#   sb_cleanup     ends whatever is left (also the EXIT trap of the caller)
#
# Needs root (unshare, mount, ip). Every address used is the namespace's own
# loopback.

SB_WORK=$(mktemp -d /tmp/qvpkg.XXXXXX)
SB_PID=""
SB_LOG="$SB_WORK/program.log"
SB_STATUS=""

sb_cleanup() {
  if [[ -n "$SB_PID" ]] && kill -0 "$SB_PID" 2>/dev/null; then
    kill -TERM "$SB_PID" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$SB_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SB_PID" 2>/dev/null
  fi
  SB_PID=""
  rm -rf "$SB_WORK"
}

sb_curl() { nsenter -t "$SB_PID" -n -- curl -s -m 5 "$@"; }

sb_rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$SB_PID/status"; }

sb_start() {
  local root="$1" config="$2" data="$3" emu="${4:-}"
  local net="${SB_NETWORK:-links}" limit="${SB_START_LIMIT:-30}"
  mkdir -p "$SB_WORK/fakebin" "$SB_WORK/up"
  local c
  for c in reboot systemctl logread pppoe-server dropbear; do
    printf '#!/bin/sh\necho "%s $*" >> %s/fake-calls.log\nexit 0\n' "$c" "$SB_WORK" > "$SB_WORK/fakebin/$c"
  done
  cat > "$SB_WORK/fakebin/wg" <<EOF
#!/bin/sh
echo "wg \$*" >> $SB_WORK/fake-calls.log
case "\$1" in
  genkey) echo "sAndboxFakePrivateKeyAAAAAAAAAAAAAAAAAAAAAA=" ;;
  pubkey) cat >/dev/null; echo "sAndboxFakePublicKeyBBBBBBBBBBBBBBBBBBBBBBB=" ;;
esac
exit 0
EOF
  chmod +x "$SB_WORK/fakebin/"*
  cp "$config" "$SB_WORK/config.json"

  cat > "$SB_WORK/inside.sh" <<EOF
#!/bin/sh
set -e
ip link set lo up
if [ "$net" = links ]; then
  ip link add wan0 type veth peer name wan0p
  ip link add lan0 type veth peer name lan0p
  for l in wan0 wan0p lan0 lan0p; do ip link set \$l up; done
  ip addr add 10.0.0.1/24 dev lan0
fi
mount -t tmpfs tmpfs /opt
mkdir -p $SB_WORK/up/u $SB_WORK/up/w
mount -t overlay overlay -o lowerdir=/etc,upperdir=$SB_WORK/up/u,workdir=$SB_WORK/up/w /etc
mkdir -p /etc/ppp /etc/wireguard /etc/quelvano
mount -t tmpfs tmpfs /etc/ppp
mount -t tmpfs tmpfs /etc/wireguard
mount -t tmpfs tmpfs /etc/quelvano
if [ -d /sys/class/gpio ]; then mount -t tmpfs tmpfs /sys/class/gpio; fi
cp -a $root/opt/quelvano /opt/quelvano
mkdir -p /opt/quelvano/config /opt/quelvano/data
install -m 0600 $SB_WORK/config.json /opt/quelvano/config/quelvano.json
mount --bind $data /opt/quelvano/data
cd /opt/quelvano
export PATH=$SB_WORK/fakebin:\$PATH
# QEMU_LD_PREFIX would pair the cross compiler's loader with the target's
# libc (see scripts/cross start): the emulator takes the target's own.
unset QUELVANO_CONFIG QUELVANO_DB_DIR QUELVANO_BASE_DIR QUELVANO_THEME_DIR QEMU_LD_PREFIX
exec $emu /opt/quelvano/quelvano
EOF
  chmod +x "$SB_WORK/inside.sh"
  # unshare and inside.sh exec, so $! is the program (or its emulator).
  unshare -n -m --propagation private "$SB_WORK/inside.sh" >"$SB_LOG" 2>&1 &
  SB_PID=$!
  local _
  for _ in $(seq 1 $((limit * 10))); do
    if ! kill -0 "$SB_PID" 2>/dev/null; then
      wait "$SB_PID"; SB_STATUS=$?; SB_PID=""
      echo "sandbox: the program ended during start-up (status $SB_STATUS):" >&2
      tail -20 "$SB_LOG" >&2
      return 1
    fi
    # The namespace exists once unshare has run; curl fails until it serves.
    if [[ $(sb_curl -o /dev/null -w '%{http_code}' http://127.0.0.1:3000/api/health 2>/dev/null) == 200 ]]; then
      return 0
    fi
    sleep 0.1
  done
  echo "sandbox: no answer on /api/health within $limit s" >&2
  tail -20 "$SB_LOG" >&2
  return 1
}

sb_stop() {
  [[ -n "$SB_PID" ]] || return 0
  kill -TERM "$SB_PID"
  local _
  for _ in $(seq 1 300); do
    kill -0 "$SB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SB_PID" 2>/dev/null; then
    echo "sandbox: the program did not stop within 30 s of SIGTERM" >&2
    kill -KILL "$SB_PID"
  fi
  SB_STATUS=0
  wait "$SB_PID" || SB_STATUS=$?
  SB_PID=""
}

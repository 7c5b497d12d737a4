#!/bin/sh
# Checks the OpenWrt init script against a stand-in of rc.common and procd's
# shell helpers: the helpers record what the script declares, and the record
# must name the program, its folder and environment, unlimited respawn and a
# stop time-out long enough for the orderly shutdown. (The bundle check runs
# the script itself on a board root: tests/packaging/bundle_check.sh.)
#   tests/packaging/procd_check.sh packaging/openwrt/quelvano.init
set -u
script="$1"
work=$(mktemp -d /tmp/qvprocd.XXXXXX)
trap 'rm -rf "$work"' EXIT
rec="$work/record"

sh -n "$script" || { echo "procd: syntax error"; exit 1; }
head -1 "$script" | grep -qx '#!/bin/sh /etc/rc.common' || { echo "procd: not an rc.common script"; exit 1; }

cat > "$work/rc.common" <<STANDIN
# stand-in: records the instance the script declares
procd_open_instance() { echo "open \$*" >> "$rec"; }
procd_set_param() { echo "param \$*" >> "$rec"; }
procd_close_instance() { echo "close" >> "$rec"; }
. "$script"
[ "\${USE_PROCD:-}" = 1 ] || { echo "procd: USE_PROCD not set"; exit 1; }
echo "start \$START stop \$STOP" >> "$rec"
start_service
STANDIN
# start_service installs the configuration and the data folder under
# /opt/quelvano: a tmpfs there, in mount and user namespaces of its own.
unshare -r -m --propagation private sh -c '
  set -e
  mount -t tmpfs tmpfs /opt
  mkdir -p /opt/quelvano/share
  echo "{}" >/opt/quelvano/share/quelvano.json
  sh "$1"
  stat -c "config %a %s" /opt/quelvano/config/quelvano.json >>"$2"
  test -d /opt/quelvano/data && echo "data folder" >>"$2"' sh "$work/rc.common" "$rec" || exit 1

fail=0
want() {
  if ! grep -qxF -- "$1" "$rec"; then
    echo "procd: no '$1' in:"
    cat "$rec"
    fail=1
  fi
}
want 'open quelvano'
want 'param command /bin/sh -c cd /opt/quelvano && exec /opt/quelvano/quelvano'
want 'param env QUELVANO_CONFIG=/opt/quelvano/config/quelvano.json QUELVANO_DB_DIR=/opt/quelvano/data QUELVANO_BASE_DIR=/opt/quelvano GLIBC_TUNABLES=glibc.malloc.tcache_count=1'
want 'param respawn 3600 5 0'
want 'param term_timeout 30'
want 'close'
want 'config 600 3'
want 'data folder'
want 'start 99 stop 10'
exit $fail

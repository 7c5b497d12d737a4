#!/bin/sh
# PPP hook of the PPPoE access server: reports a subscriber's session coming
# up (or, run as pppoe-ip-down.sh or from ip-down.d, going down) to the
# controller on this machine. pppd runs it from /etc/ppp/ip-up.d and
# /etc/ppp/ip-down.d with the interface as $1 and the peer's address as $5,
# and the authenticated name in PEERNAME.
#
# The report carries the internal token, the admin token secret of the
# controller's configuration, in the X-Internal-Token header (never in the
# address, which may end up in logs). It waits at most 5 seconds: pppd holds
# the session until its hooks return.
#
#   QUELVANO_CONFIG  the configuration file (/opt/quelvano/config/quelvano.json)
#   QUELVANO_PORT    the controller's port on 127.0.0.1 (3000)

config=${QUELVANO_CONFIG:-/opt/quelvano/config/quelvano.json}
port=${QUELVANO_PORT:-3000}
iface=${IFNAME:-${PPP_IFACE:-$1}}
ip=${IPREMOTE:-${PPP_REMOTE:-$5}}
user=${PEERNAME:-}

case $0 in
  *ip-down*) event="ip-down" ;;
  *) event="ip-up" ;;
esac

say() {
  if command -v logger >/dev/null 2>&1; then logger -t quelvano-pppoe "$*"; else echo "quelvano-pppoe: $*" >&2; fi
}

# The admin secret: a text without quotes or backslashes (the controller
# makes it a UUID).
token=
if command -v jq >/dev/null 2>&1; then
  token=$(jq -r '.admin.secret // empty' "$config" 2>/dev/null)
fi
if [ -z "$token" ]; then
  token=$(sed -n 's/.*"secret"[[:space:]]*:[[:space:]]*"\([^"\\]*\)".*/\1/p' "$config" 2>/dev/null | head -n 1)
fi
if [ -z "$token" ]; then
  say "$event: no admin secret in $config; not reported"
  exit 1
fi

# Percent-encodes a query value byte by byte.
urlencode() {
  rest=$1
  out=
  while [ -n "$rest" ]; do
    c=${rest%"${rest#?}"}
    rest=${rest#?}
    case $c in
      [A-Za-z0-9._~-]) out="$out$c" ;;
      *) out="$out$(printf '%%%02X' "'$c")" ;;
    esac
  done
  printf '%s' "$out"
}

LC_ALL=C
export LC_ALL
url="http://127.0.0.1:$port/api/internal/pppoe/$event?username=$(urlencode "$user")&interface=$(urlencode "$iface")"
if [ "$event" = ip-up ]; then url="$url&ip=$(urlencode "$ip")"; fi

if command -v curl >/dev/null 2>&1; then
  curl -fsS -m 5 -o /dev/null -H "X-Internal-Token: $token" "$url"
else
  wget -q -T 5 -O /dev/null --header "X-Internal-Token: $token" "$url"
fi
status=$?
if [ "$status" -ne 0 ]; then say "$event report for $user on $iface failed (status $status)"; fi
exit "$status"

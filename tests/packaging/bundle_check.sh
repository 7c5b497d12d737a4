#!/usr/bin/env bash
# A board's bundle on a root that holds nothing of the target's C library,
# black-box under qemu-user:
#   tests/packaging/bundle_check.sh BUNDLE.tar.gz ARCH BUSYBOX.deb
# BUNDLE is packaging/make-bundle's for ARCH (armhf or arm64); BUSYBOX is the
# target's busybox-static package (scripts/cross setup fetches it).
#
# The root: the target's static busybox with its applets, the stand-in of
# OpenWrt's rc.common and procd (tests/packaging/openwrt_standins), the
# board's device-tree model, /etc/hosts naming the maker's update service
# and cloud at 127.0.0.1, and as the board's certificate store
# (/etc/ssl/certs/ca-certificates.crt, OpenWrt's ca-bundle) a CA this check
# makes and throws away. No loader or C library of the target is anywhere
# outside /opt/quelvano. It runs in a user namespace of its own with
# mount, network (loopback alone) and process namespaces; a binfmt_misc
# instance private to that user namespace hands the target's programs to
# qemu-user, so the busybox shell, the init script and the program run as
# they would on the board, and nothing of this machine changes.
#
#  1. The README's OpenWrt lines, as printed, install and start the bundle:
#     the init script installs the default configuration (0600) and the
#     data folder; the program serves; its cloud heartbeat reaches the TLS
#     stand-in (tls_standin.py) over https with the board's store; its
#     local time follows the board's /etc/TZ; "stop" ends it with status 0.
#  2. The first boot: from "{}" and an empty data folder it serves, sends
#     the landing page to the setup wizard, and ends with status 0 on stop.
#  3. The updater's own road: an older copy of the bundle (the same files,
#     its program reporting version 0.0.0) runs the shop (its name in the
#     configuration, a password changed through the API into the
#     database); POST /api/admin/update/install of this version fetches the
#     manifest and the bundle from the stand-in, unpacks it over
#     /opt/quelvano and restarts the service through /etc/init.d/quelvano;
#     the new program answers with this version, the shop's name and the
#     changed password are still there, the old program is quelvano.prev.
# Skipped unless root.
set -uo pipefail

bundle=$(realpath "$1")
arch="$2"
busybox_deb=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
limit="${QV_BUNDLE_LIMIT:-90}"

[[ $(id -u) -eq 0 ]] || { echo "skip: the bundle check needs root (namespaces)"; exit 0; }
# A binfmt_misc instance of a user namespace's own came with Linux 6.7; on
# an older kernel the only way to run the target's busybox would be a
# registration for the whole machine, which a test must not make.
IFS=. read -r kmaj kmin _ <<<"$(uname -r)"
if ((kmaj < 6 || (kmaj == 6 && ${kmin%%[!0-9]*} < 7))); then
  echo "skip: the bundle check needs Linux 6.7 or later (a binfmt_misc of its own); this is $(uname -r)"
  exit 0
fi
case "$arch" in
  armhf)
    qemu=/usr/bin/qemu-arm-static model="Xunlong Orange Pi One" board=orangepione class='\x01' machine='\x28' ;;
  arm64)
    qemu=/usr/bin/qemu-aarch64-static model="Xunlong Orange Pi Zero 3" board=orangepizero3 class='\x02' machine='\xb7' ;;
  *) echo "bundle check: unknown architecture $arch" >&2; exit 2 ;;
esac
version=$(sed -nE 's/^project\(quelvano VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
older=$(tr '0-9' '0' <<<"$version")

scratch=$(mktemp -d /tmp/qvbundle.XXXXXX)
nspid=""
upid=""
tlspid=""
cleanup() {
  [[ -n "$tlspid" ]] && kill "$tlspid" 2>/dev/null
  # The process namespace's first process ends, and with it everything the
  # root ran.
  [[ -n "$upid" ]] && { kill -KILL "$nspid" "$upid" 2>/dev/null; wait "$upid" 2>/dev/null; }
  [[ -n "$tlspid" ]] && wait "$tlspid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
. "$here/serve_checks.sh"
finish() {
  if ((failed)); then
    echo "--- program log (last 40 lines)"
    tail -40 "$root/var/log/quelvano.log" 2>/dev/null
  fi
  echo "bundle ($arch): $passed passed, $failed failed"
  exit $((failed > 0))
}

# ---- the archive ------------------------------------------------------------------
# What the updater writes: folders and regular files only (it skips links),
# all under one top folder, never the shop's config/ or data/.
listing=$(tar -tvzf "$bundle") || { bad "the bundle is not a gzip tar"; finish; }
odd=$(awk '$1 !~ /^[-d]/' <<<"$listing" | head -3)
[[ -z "$odd" ]] && ok "the bundle holds folders and regular files alone" || bad "links or devices in the bundle: $odd"
names=$(tar -tzf "$bundle")
outside=$(grep -v '^quelvano/' <<<"$names" | head -3)
shop=$(grep -E '^quelvano/(config|data)(/|$)' <<<"$names" | head -3)
[[ -z "$outside" && -z "$shop" ]] && ok "all under quelvano/, no config/ or data/" \
  || bad "the bundle's names: ${outside}${shop}"

# ---- the board root ------------------------------------------------------------
root="$scratch/root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc/init.d,etc/ssl/certs,tmp,var/run,var/log,dev,proc/device-tree,root}
dpkg-deb -x "$busybox_deb" "$scratch/busybox"
install -m 0755 "$scratch/busybox/bin/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
install -m 0755 "$here/openwrt_standins/rc.common" "$root/etc/rc.common"
printf '%s\0' "$model" >"$root/proc/device-tree/model"
printf '127.0.0.1 localhost updates.quelvano.example cloud.quelvano.example\n' >"$root/etc/hosts"
# The zone rule OpenWrt's system settings write for Asia/Manila.
echo 'PST-8' >"$root/etc/TZ"
cp "$bundle" "$root/tmp/$board.tar.gz"

# The stand-in's certificates: made here for this run, the CA only in this
# root's store.
tls="$scratch/tls"
mkdir -p "$tls"
(
  cd "$tls" || exit 1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bundle-check-ca \
    -keyout ca.key -out ca.crt
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=updates.quelvano.example \
    -keyout server.key -out server.csr
  printf 'subjectAltName=DNS:updates.quelvano.example,DNS:cloud.quelvano.example\nextendedKeyUsage=serverAuth\n' >ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out server.crt
) >"$scratch/openssl.log" 2>&1 || { bad "making the stand-in's certificate: $(tail -3 "$scratch/openssl.log")"; finish; }
cp "$tls/ca.crt" "$root/etc/ssl/certs/ca-certificates.crt"

# ---- the namespaces --------------------------------------------------------------
# ELF class, little-endian, version 1, any OS ABI; an executable or shared
# object (e_type 2 or 3) of the target's machine. F: the emulator opened
# now, so it need not be in the root; P: argv[0] kept (busybox picks its
# applet by it).
magic="\\x7fELF${class}\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00${machine}\\x00"
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
cat >"$scratch/ns.sh" <<EOF
set -e
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
printf '%s' ':quelvano-check:M::$magic:$mask:$qemu:FP' >/proc/sys/fs/binfmt_misc/register
ip link set lo up
mount --rbind /dev $root/dev
: >$scratch/ns-ready
exec sleep 100000
EOF
unshare -U -r -m -n -p -f --propagation private sh "$scratch/ns.sh" >"$scratch/ns.log" 2>&1 &
upid=$!
for _ in $(seq 1 100); do [[ -e "$scratch/ns-ready" ]] && break; kill -0 "$upid" 2>/dev/null || break; sleep 0.1; done
nspid=$(cat "/proc/$upid/task/$upid/children" 2>/dev/null | tr -d ' ')
if [[ ! -e "$scratch/ns-ready" || -z "$nspid" ]]; then
  bad "namespaces with a binfmt_misc of their own (needs Linux 6.7 or later): $(cat "$scratch/ns.log")"
  upid=""
  finish
fi
# A shell of the board root, as root there, with the board's PATH.
in_root() {
  nsenter -t "$nspid" -U -m -n -p -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    chroot "$root" /bin/sh -c "$1"
}
ns_curl() { nsenter -t "$nspid" -n -- curl -s -m 10 "$@"; }

if in_root '/bin/busybox --install -s 2>/dev/null; [ -x /bin/tar ] && [ -x /usr/bin/env ]' 2>"$scratch/bb.log"; then
  ok "the target's busybox runs in the root (as $(in_root 'uname -m'))"
else
  bad "busybox in the root: $(cat "$scratch/bb.log")"
  finish
fi

mkdir -p "$scratch/www/updates/$version"
nsenter -t "$nspid" -n -- python3 "$here/tls_standin.py" "$scratch/www" "$tls/server.crt" "$tls/server.key" \
  "$scratch/heartbeats" >"$scratch/tls.log" 2>&1 &
tlspid=$!
for _ in $(seq 1 100); do grep -q ready "$scratch/tls.log" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$scratch/tls.log" || { bad "the TLS stand-in did not start: $(cat "$scratch/tls.log")"; finish; }

exits="$root/var/log/quelvano.exits"
exit_count() { [[ -f "$exits" ]] && wc -l <"$exits" || echo 0; }
# Waits for /api/health; fails when an instance ends meanwhile.
serving() {
  local before="$1" _
  for _ in $(seq 1 $((limit * 10))); do
    [[ $(exit_count) -gt $before ]] && return 1
    [[ $(ns_curl -o /dev/null -w '%{http_code}' http://127.0.0.1:3000/api/health 2>/dev/null) == 200 ]] && return 0
    sleep 0.1
  done
  return 1
}
# "stop" through the init script; the status the instance ended with.
stopped_with() {
  local before _
  before=$(exit_count)
  in_root '/etc/init.d/quelvano stop'
  for _ in $(seq 1 300); do
    [[ $(exit_count) -gt $before ]] && { tail -1 "$exits"; return 0; }
    sleep 0.1
  done
  echo "still running 30 s after SIGTERM"
}

# ---- 1. installed as the README says -----------------------------------------------
lines=$(awk '/^The OpenWrt installation, as root on the board/ {f = 1}
             f && /^```sh/ {g = 1; next}
             g && /^```/ {exit}
             g {print}' "$src/README.md")
[[ -n "$lines" ]] || { bad "no OpenWrt installation lines in README.md"; finish; }
lines=${lines//orangepione.tar.gz/$board.tar.gz}
conf="$root/opt/quelvano/config/quelvano.json"
t0=$SECONDS
started=$(date -u +%s)
if in_root "set -e; $lines" >"$scratch/install.log" 2>&1 && serving 0; then
  ok "the README's OpenWrt lines install and start the bundle; it serves ($((SECONDS - t0)) s)"
else
  bad "the README's lines did not give a serving program: $(tail -5 "$scratch/install.log")"
  finish
fi
leaked=$(find "$root" -path "$root/opt/quelvano" -prune -o -path "$root/dev" -prune -o \
  \( -name 'ld-linux*' -o -name 'libc.so*' -o -name 'libstdc++*' \) -print)
[[ -z "$leaked" ]] && ok "no loader or C library of the target outside /opt/quelvano" || bad "outside the bundle: $leaked"
[[ -L "$root/etc/rc.d/S99quelvano" ]] && ok "enabled (rc.d/S99quelvano)" || bad "enable made no rc.d/S99quelvano"
[[ $(stat -c %a "$conf" 2>/dev/null) == 600 && $(stat -c %a "${conf%/*}") == 700 ]] \
  && ok "the init script installed the default configuration 0600 in a 0700 folder" \
  || bad "configuration $(stat -c %a "$conf" "${conf%/*}" 2>&1 | tr '\n' ' ')"
grep -q '"name": *"Quelvano"' "$conf" && ok "the configuration is the bundle's default" || bad "configuration: $(head -c 200 "$conf")"
for _ in $(seq 1 $((limit * 10))); do [[ -s "$scratch/heartbeats" ]] && grep -q 'heartbeat: sent' "$root/var/log/quelvano.log" && break; sleep 0.1; done
if grep -q '"host": "cloud.quelvano.example"' "$scratch/heartbeats" 2>/dev/null && grep -q machine_uuid "$scratch/heartbeats" \
  && grep -q 'heartbeat: sent' "$root/var/log/quelvano.log"; then
  ok "the cloud heartbeat went over https with the board's certificate store"
else
  bad "no heartbeat over https: $(tail -3 "$scratch/heartbeats" 2>/dev/null) $(grep heartbeat "$root/var/log/quelvano.log" | tail -2)"
fi
# The log's time stamps are local time: 8 hours ahead of UTC with the
# board's rule.
stamp=$(grep -m1 -oE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}' "$root/var/log/quelvano.log")
if [[ -n "$stamp" ]] && ahead=$(($(date -u -d "${stamp//\//-}" +%s) - started)) && ((ahead > 8 * 3600 - 600 && ahead < 8 * 3600 + 600)); then
  ok "the program keeps the board's local time (/etc/TZ)"
else
  bad "log time '$stamp' is not UTC+8 of the start ($(date -u -d "@$started"))"
fi
status=$(stopped_with)
[[ "$status" == 0 ]] && ok "stop ends it with status 0" || bad "stop: $status"

# ---- 2. the first boot from {} --------------------------------------------------------
echo '{}' >"$conf"
rm -rf "$root/opt/quelvano/data"
before=$(exit_count)
t0=$SECONDS
if in_root '/etc/init.d/quelvano start' && serving "$before"; then
  ok "starts from {} with an empty data folder and answers /api/health ($((SECONDS - t0)) s)"
  first_boot_answers ns_curl
else
  bad "did not start from {}"
fi
status=$(stopped_with)
[[ "$status" == 0 ]] && ok "SIGTERM ends the first boot with status 0" || bad "first boot stop: $status"

# ---- 3. the updater's road ----------------------------------------------------------------
# The older bundle: the same files, the program's version text replaced by
# one of the same length.
python3 - "$bundle" "$root/tmp/older.tar.gz" "$version" "$older" <<'PY' || bad "making the older bundle"
import io, re, sys, tarfile
src, dst, version, older = sys.argv[1:]
needle = version.encode() + b"\0"
with tarfile.open(src) as t, tarfile.open(dst, "w:gz") as o:
    for m in t.getmembers():
        data = t.extractfile(m).read() if m.isfile() else None
        if m.name == "quelvano/quelvano":
            hits = [h.start() for h in re.finditer(re.escape(needle), data)
                    if data[h.start() - 1:h.start()] not in b"0123456789."]
            if len(hits) != 1:
                sys.exit(f"version text found {len(hits)} times in the program")
            data = data[:hits[0]] + older.encode() + data[hits[0] + len(older):]
        o.addfile(m, io.BytesIO(data) if data is not None else None)
PY
sha=$(sha256sum "$bundle" | cut -d' ' -f1)
size=$(stat -c %s "$bundle")
cp "$bundle" "$scratch/www/updates/$version/$board.tar.gz"
cat >"$scratch/www/updates/manifest.json" <<EOF
{"latest": "$version",
 "releases": {"$version": {"date": "2026-12-01", "changelog": "bundle check",
   "bundles": {"$board": {"update": {"url": "$version/$board.tar.gz", "sha256": "$sha", "size": $size}}}}}}
EOF
cat >"$conf" <<'EOF'
{"machine": {"name": "Road Shop"}, "admin": {"username": "admin", "password": "first-pass-1"}}
EOF
before=$(exit_count)
admin_token() {
  ns_curl -X POST -H 'Content-Type: application/json' -d "{\"password\": \"$1\"}" \
    http://127.0.0.1:3000/api/admin/login | python3 -c 'import json, sys; print(json.load(sys.stdin).get("token", ""))' 2>/dev/null
}
running_version() {
  ns_curl -H "Authorization: Bearer $1" http://127.0.0.1:3000/api/admin/system/info \
    | python3 -c 'import json, sys; print(json.load(sys.stdin).get("version", ""))' 2>/dev/null
}
if in_root 'tar -xzf /tmp/older.tar.gz -C /opt && /etc/init.d/quelvano start' && serving "$before"; then
  token=$(admin_token first-pass-1)
  [[ $(running_version "$token") == "$older" ]] && ok "the older bundle runs (version $older)" \
    || bad "the older bundle answers version '$(running_version "$token")'"
  changed=$(ns_curl -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d '{"current": "first-pass-1", "new": "second-pass-2"}' \
    http://127.0.0.1:3000/api/admin/settings/password)
  [[ "$changed" == 200 ]] && ok "password changed (kept in the database)" || bad "password change answered $changed"
  token=$(admin_token second-pass-2)
  answer=$(ns_curl -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"version\": \"$version\"}" http://127.0.0.1:3000/api/admin/update/install)
  [[ "$answer" == *started* ]] && ok "the update of $version started" || bad "install answered '$answer'"
  t0=$SECONDS
  now=""
  while ((SECONDS < t0 + limit * 2)); do
    token=$(admin_token second-pass-2)
    [[ -n "$token" ]] && now=$(running_version "$token")
    [[ "$now" == "$version" ]] && break
    sleep 0.5
  done
  if [[ "$now" == "$version" ]]; then
    ok "after the update version $version answers, and the password of the database signs in ($((SECONDS - t0)) s)"
  else
    bad "no version $version after the update (last '$now'): $(grep -i updater "$root/var/log/quelvano.log" | tail -4)"
  fi
  [[ $(sed -n "$((before + 1))p" "$exits") == 0 ]] && ok "the old program stopped with status 0 for the restart" \
    || bad "the old program's status: $(sed -n "$((before + 1))p" "$exits")"
  grep -q '"name": *"Road Shop"' "$conf" && ok "the configuration is kept" || bad "configuration after the update: $(head -c 300 "$conf")"
  tar -xzOf "$root/tmp/older.tar.gz" quelvano/quelvano | cmp -s - "$root/opt/quelvano/quelvano.prev" \
    && ok "the old program kept as quelvano.prev" || bad "quelvano.prev is not the old program"
else
  bad "the older bundle did not start"
fi
status=$(stopped_with)
[[ "$status" == 0 ]] && ok "stop ends the updated program with status 0" || bad "updated program stop: $status"
finish

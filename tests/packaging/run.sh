#!/usr/bin/env bash
# Checks a built Debian package and the service files:
#   tests/packaging/run.sh PACKAGE.deb BUILD_BINARY ARCH
#
# - the control data (dpkg-deb --info) and the file list with owners and
#   modes, after extraction into a scratch root (dpkg -x);
# - the program in the package is stripped and built for ARCH;
# - installation into a scratch root through dpkg itself (maintainer scripts
#   run without chroot, under DPKG_ROOT): the default configuration appears
#   with mode 0600 in a 0700 folder, an upgrade keeps the operator's edits,
#   purge removes the configuration and keeps the database;
# - the systemd unit passes systemd-analyze verify and restarts on failure;
#   the OpenWrt init script, run against a stand-in of rc.common and procd,
#   declares the program with unlimited respawn;
# - the portal's scripts and styles have their gzip copies in the package;
# - the packaged program loads the packaged default configuration and serves,
#   portal.js gzip-compressed (under qemu for an ARM package, in namespaces
#   of its own, as root).
set -uo pipefail

deb="$1"
build_bin="$2"
arch="$3"
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
[[ -f "$deb" && -x "$build_bin" ]] || { echo "packaging: no package $deb or program $build_bin" >&2; exit 2; }

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() {  # check "what" command...
  local what="$1"; shift
  if "$@" >/dev/null 2>&1; then ok "$what"; else bad "$what"; fi
}

scratch=$(mktemp -d /tmp/qvdeb.XXXXXX)
. "$here/sandbox.sh"
trap 'sb_cleanup; rm -rf "$scratch"' EXIT

case "$arch" in
  arm64) machine="AArch64"; emu=qemu-aarch64-static; triplet=aarch64-linux-gnu ;;
  armhf) machine="ARM"; emu=qemu-arm-static; triplet=arm-linux-gnueabihf ;;
  amd64) machine="Advanced Micro Devices X86-64"; emu=""; triplet=x86_64-linux-gnu ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
version=$(sed -nE 's/^project\(quelvano VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")

# ---- control data -------------------------------------------------------------
info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == quelvano ]] && ok "Package: quelvano" || bad "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] && ok "Version: $version" || bad "Version is '$(field Version)'"
[[ $(field Architecture) == "$arch" ]] && ok "Architecture: $arch" || bad "Architecture is '$(field Architecture)'"
depends=$(field Depends)
depends_on() { [[ ",$depends," == *[\ ,]"$1"[\ ,\(]* ]]; }
# Every shared library the program needs comes from a package it depends on.
for lib in $("/usr/bin/$triplet-readelf" -d "$build_bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  pkg=$(dpkg -S "/usr/lib/$triplet/$lib" "/lib/$triplet/$lib" 2>/dev/null | head -1 | cut -d: -f1)
  if [[ -n "$pkg" ]] && depends_on "$pkg"; then ok "Depends names $pkg ($lib)"; else bad "Depends lacks ${pkg:-the package of} $lib: $depends"; fi
done
for d in nftables iproute2; do
  depends_on "$d" && ok "Depends names $d" || bad "Depends lacks $d: $depends"
done
for s in postinst prerm postrm; do
  grep -q "^ .* $s" <<<"$info" && ok "maintainer script $s" || bad "no $s in the package"
done
[[ -z $(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -x './conffiles') ]] \
  && ok "no conffiles (the program rewrites its own configuration)" || bad "the package has conffiles"

# ---- files, owners, modes --------------------------------------------------------
listing=$(dpkg-deb --contents "$deb")
if awk '{print $2}' <<<"$listing" | grep -vqx 'root/root'; then
  bad "files not owned by root/root: $(awk '$2 != "root/root"' <<<"$listing" | head -3)"
else
  ok "every file owned by root/root"
fi
root="$scratch/x"
dpkg -x "$deb" "$root"
mode_is() {  # mode_is PATH MODE
  local m
  m=$(stat -c %a "$root$1" 2>/dev/null)
  [[ "$m" == "$2" ]] && ok "$1 mode $2" || bad "$1 mode is '${m:-missing}', want $2"
}
mode_is /opt/quelvano/quelvano 755
mode_is /opt/quelvano/share/quelvano.json 600
mode_is /opt/quelvano/config 700
mode_is /opt/quelvano/scripts/pppoe-ip-up.sh 755
mode_is /opt/quelvano/scripts/pppoe-ip-down.sh 755
mode_is /lib/systemd/system/quelvano.service 644
mode_is /opt/quelvano/web/templates/portal 755
bad_web=$(find "$root/opt/quelvano/web" \( -type f ! -perm 0644 \) -o \( -type d ! -perm 0755 \) | head -3)
[[ -z "$bad_web" ]] && ok "web/ files 0644, folders 0755" || bad "web/ modes: $bad_web"
check "portal templates in the package" test -f "$root/opt/quelvano/web/templates/portal/base.html"
check "static files in the package" test -d "$root/opt/quelvano/web/static"
# Every script and style goes to the phones gzip-compressed: its copy is in
# the package, whatever the checkout held, and unpacks to the file itself.
for f in "$root"/opt/quelvano/web/static/*.js "$root"/opt/quelvano/web/static/*.css; do
  name=${f#"$root"}
  if [[ -f "$f.gz" ]] && gzip -dc "$f.gz" | cmp -s - "$f"; then ok "gzip copy of $name"; else bad "no gzip copy of $name that unpacks to it"; fi
done
if [[ -d "$src/admin/dist" ]]; then
  check "admin/dist in the package" test -f "$root/opt/quelvano/admin/dist/index.html"
fi
check "the default configuration is the checkout's" cmp "$root/opt/quelvano/share/quelvano.json" "$src/packaging/quelvano.json"
check "the unit is the checkout's" cmp "$root/lib/systemd/system/quelvano.service" "$src/packaging/systemd/quelvano.service"

# ---- the program ------------------------------------------------------------------
elf=$("/usr/bin/$triplet-readelf" -h -S "$root/opt/quelvano/quelvano" 2>&1)
grep -q "Machine:.*$machine" <<<"$elf" && ok "program built for $machine" || bad "program machine: $(grep Machine: <<<"$elf")"
grep -qE '\.symtab|\.debug_' <<<"$elf" && bad "program not stripped" || ok "program stripped"
[[ $(stat -c %s "$root/opt/quelvano/quelvano") -lt $(stat -c %s "$build_bin") ]] \
  && ok "stripped program smaller than the build's" || bad "stripping saved nothing"
ver=$($emu "$root/opt/quelvano/quelvano" --version 2>&1)
[[ "$ver" == "$version" ]] && ok "packaged program answers --version $version" || bad "--version printed '$ver'"

# ---- installation through dpkg into a scratch root ------------------------------------
inst="$scratch/root"
mkdir -p "$inst/var/lib/dpkg/info" "$inst/var/lib/dpkg/updates"
: > "$inst/var/lib/dpkg/status"
: > "$inst/var/lib/dpkg/available"
dpkg_in() {
  dpkg --root="$inst" --log=/dev/null --force-script-chrootless --force-not-root \
    --force-architecture --force-depends --force-unsafe-io "$@"
}
conf="$inst/opt/quelvano/config/quelvano.json"
if dpkg_in -i "$deb" >"$scratch/dpkg.log" 2>&1; then
  ok "dpkg installs the package into a scratch root"
  mode_of() { stat -c %a "$1" 2>/dev/null; }
  [[ $(mode_of "$conf") == 600 ]] && ok "postinst installs the default configuration 0600" \
    || bad "installed configuration mode '$(mode_of "$conf")'"
  [[ $(mode_of "$inst/opt/quelvano/config") == 700 ]] && ok "configuration folder 0700" \
    || bad "configuration folder mode '$(mode_of "$inst/opt/quelvano/config")'"
  check "installed configuration equals the default" cmp "$conf" "$src/packaging/quelvano.json"
  check "data folder created" test -d "$inst/opt/quelvano/data"

  # The operator's configuration and database survive an upgrade (the same
  # package again stands in for a newer one).
  python3 - "$conf" <<'PY'
import json, sys
p = sys.argv[1]
c = json.load(open(p))
c["machine"]["name"] = "edited-by-operator"
open(p, "w").write(json.dumps(c, indent=2))
PY
  echo "sales" > "$inst/opt/quelvano/data/quelvano.db"
  if dpkg_in -i "$deb" >>"$scratch/dpkg.log" 2>&1; then
    grep -q edited-by-operator "$conf" && ok "upgrade keeps the operator's configuration" \
      || bad "upgrade replaced the configuration"
  else
    bad "reinstall failed: $(tail -3 "$scratch/dpkg.log")"
  fi
  if dpkg_in --purge quelvano >>"$scratch/dpkg.log" 2>&1; then
    [[ ! -e "$conf" ]] && ok "purge removes the configuration" || bad "purge left the configuration"
    [[ -f "$inst/opt/quelvano/data/quelvano.db" ]] && ok "purge keeps the database" || bad "purge removed the database"
    [[ ! -e "$inst/opt/quelvano/quelvano" ]] && ok "purge removes the program" || bad "purge left the program"
  else
    bad "purge failed: $(tail -3 "$scratch/dpkg.log")"
  fi
else
  bad "dpkg install into a scratch root: $(tail -5 "$scratch/dpkg.log")"
fi

# ---- service files ------------------------------------------------------------------
unit="$root/lib/systemd/system/quelvano.service"
# A root with this machine's own units (the targets the unit names) and the
# package's files, so the verification also finds the program.
vroot="$scratch/verify"
mkdir -p "$vroot/lib/systemd/system"
cp -a "$root/." "$vroot/"
cp -a /lib/systemd/system/. "$vroot/lib/systemd/system/"
cp "$unit" "$vroot/lib/systemd/system/quelvano.service"
if out=$(systemd-analyze verify --root="$vroot" /lib/systemd/system/quelvano.service 2>&1) && [[ -z "$out" ]]; then
  ok "systemd-analyze verify accepts the unit"
else
  bad "systemd-analyze verify: $out"
fi
unit_has() { grep -qx "$1" "$unit" && ok "unit: $1" || bad "unit lacks '$1'"; }
unit_has "Restart=on-failure"
unit_has "ExecStart=/opt/quelvano/quelvano"
unit_has "WorkingDirectory=/opt/quelvano"
unit_has "StartLimitIntervalSec=0"
"$here/procd_check.sh" "$src/packaging/openwrt/quelvano.init" && ok "procd init script" || bad "procd init script"

# ---- the packaged program with the packaged default configuration ------------------------
if [[ $(id -u) -ne 0 ]]; then
  echo "skip: the start of the packaged program needs root (namespaces)"
else
  data="$scratch/data"
  mkdir -p "$data"
  if sb_start "$root" "$root/opt/quelvano/share/quelvano.json" "$data" "$emu"; then
    ok "packaged program starts with the default configuration and answers /api/health"
    grep -q '"database migrated"' "$SB_LOG" && ok "database migrated" || bad "no 'database migrated' in the log"
    grep -q 'failed to load config' "$SB_LOG" && bad "configuration not loaded" || ok "no configuration error"
    page=$(sb_curl -o /dev/null -w '%{http_code}' http://127.0.0.1:3000/generate_204)
    [[ "$page" =~ ^(2|3)[0-9][0-9]$ ]] && ok "portal probe answers ($page)" || bad "portal probe answered '$page'"
    enc=$(sb_curl -H 'Accept-Encoding: gzip' -o /dev/null -w '%{http_code} %header{content-encoding}' \
      http://127.0.0.1:3000/static/portal.js)
    [[ "$enc" == "200 gzip" ]] && ok "portal.js served gzip-compressed" || bad "portal.js answered '$enc'"
    cmode=$(nsenter -t "$SB_PID" -m -- stat -c %a /opt/quelvano/config/quelvano.json 2>/dev/null)
    [[ "$cmode" == 600 ]] && ok "configuration still 0600 after the program saved it" \
      || bad "configuration mode after start '$cmode'"
    sb_stop
    [[ "$SB_STATUS" == 0 ]] && ok "SIGTERM ends the program with status 0" || bad "status after SIGTERM: $SB_STATUS"
    check "database in the data folder" test -s "$data/quelvano.db"
  else
    bad "packaged program did not start: $(tail -5 "$SB_LOG")"
  fi
fi

echo "packaging ($arch): $passed passed, $failed failed"
[[ $failed -eq 0 ]]

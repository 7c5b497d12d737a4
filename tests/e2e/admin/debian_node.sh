#!/usr/bin/env bash
# The administration application under the Node.js and npm of Debian 12
# (nodejs 18.19, npm 9.2), the oldest the build supports, whatever node this
# machine has: both come from the npm registry into a temporary folder, and
# a copy of admin/ (without node_modules and dist) is installed from the
# lockfile with engine-strict (a locked package that declares it does not
# run on this Node.js fails the install), built with the bundler, given its
# gzip copies and held to the size budget (bundle_size.mjs), and its unit
# tests run, all under that node.
#
#   tests/e2e/admin/debian_node.sh [CMAKE]
#
# Exit status 0 when all of it passed, 77 (skipped) only when the npm
# registry cannot be reached, else 1. About 30 s once npm's cache holds the
# packages, about a minute more to download them; each step has its own
# time limit, together less than the test's.
set -uo pipefail

NODE_VERSION=18.19.0
NPM_VERSION=9.2.0
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../../.." && pwd)
CMAKE=${1:-cmake}
NAME=admin_app_debian_node

fail() {
  echo "$NAME: $*"
  exit 1
}
# step SECONDS WHAT COMMAND...: the command bounded in time, its output
# shown when it fails.
step() {
  local secs=$1 what=$2
  shift 2
  local out
  if ! out=$(timeout "$secs" "$@" 2>&1); then
    echo "$out" | tail -30
    fail "$what failed"
  fi
  echo "  ok   $what"
}

registry=$(npm config get registry 2>/dev/null)
if ! out=$(timeout 20 npm ping --loglevel=error --fetch-retries=1 --fetch-timeout=8000 2>&1); then
  [ -z "$out" ] || echo "$out" | tail -5
  echo "$NAME: skipped: the npm registry ${registry:-} cannot be reached"
  exit 77
fi

case $(uname -m) in
  x86_64) arch=x64 ;;
  aarch64) arch=arm64 ;;
  armv7l) arch=armv7l ;;
  *) fail "no Node.js package for this machine ($(uname -m))" ;;
esac

WORK=$(mktemp -d /tmp/qv-debian-node.XXXXXX) || fail "no temporary folder"
trap 'rm -rf "$WORK"' EXIT

# The platform's node package (a real node binary, no install script) and
# npm, into their own prefix, first on PATH from here on.
step 90 "node $NODE_VERSION and npm $NPM_VERSION from the registry" \
  npm install --prefix "$WORK/tools" --no-save --no-package-lock --no-audit --no-fund --loglevel=error \
  "node-linux-$arch@$NODE_VERSION" "npm@$NPM_VERSION"
export PATH="$WORK/tools/node_modules/.bin:$PATH"
hash -r
[ "$(node --version)" = "v$NODE_VERSION" ] || fail "node on PATH is $(node --version), not v$NODE_VERSION"
[ "$(npm --version)" = "$NPM_VERSION" ] || fail "npm on PATH is $(npm --version), not $NPM_VERSION"

mkdir "$WORK/admin"
tar -C "$SRC/admin" --exclude=./node_modules --exclude=./dist -cf - . | tar -C "$WORK/admin" -xf - ||
  fail "could not copy $SRC/admin"
cd "$WORK/admin" || fail "no copy of admin/"
step 90 "npm ci --engine-strict from the lockfile" npm ci --engine-strict --no-audit --no-fund --loglevel=error
step 60 "the bundler builds dist/" npm run --silent build -- --logLevel error
step 20 "gzip copies of dist/" "$CMAKE" -DDIR="$WORK/admin/dist" -P "$SRC/cmake/gzip_copies.cmake"
step 20 "dist/ within the size budget" node "$SRC/tests/e2e/admin/bundle_size.mjs" "$WORK/admin/dist"
step 60 "the unit tests (node --test)" node --test test/
echo "$NAME: built and unit-tested under Node.js v$NODE_VERSION and npm $NPM_VERSION"

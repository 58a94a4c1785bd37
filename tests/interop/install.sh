#!/usr/bin/env bash
# Installs the server peer of the interoperability tests (the JavaScript A2A SDK and the packages its
# server side needs, pinned by package-lock.json) into a directory of the build tree.
#
#   tests/interop/install.sh [dir]      (default: build/interop)
#
# Idempotent and quiet: when the directory already holds exactly the pinned packages it does nothing.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
dest=${1:-build/interop}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

want=$(cat "$src/package.json" "$src/package-lock.json" | sha256sum | cut -d' ' -f1)
stamp="$dest/.installed"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -f "$dest/node_modules/@a2a-js/sdk/package.json" ]]; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "interop: npm is missing; run scripts/setup.sh first" >&2
  exit 1
fi

rm -f "$stamp"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
log="$dest/npm-install.log"
if ! (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >"$log" 2>&1); then
  echo "interop: installing the pinned packages failed; npm said:" >&2
  cat "$log" >&2
  exit 1
fi
echo "$want" >"$stamp"

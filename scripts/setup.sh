#!/usr/bin/env bash
# Installs the Debian packages kivo's build and tests need, and fetches the source of kivo's private
# libcurl (scripts/curl-source). Idempotent: when every package is present it installs nothing;
# otherwise it runs apt-get update once and installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config git ca-certificates curl
  libcurl4-openssl-dev libssl-dev libnghttp2-dev libidn2-dev zlib1g-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libpcre2-dev libsecret-1-dev
  libcpp-httplib-dev googletest libgtest-dev libgmock-dev
  nodejs npm
  chromium chromium-driver
  zsh fish bash-completion man-db dpkg-dev jq tmux
  dbus-daemon gnome-keyring
  clang libclang-rt-dev llvm lld-16
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# Node.js and npm may come from outside Debian (nvm, a tarball); only ask apt for them when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The source of kivo's private libcurl (scripts/curl-source); without it kivo uses the system's.
if ! "$(dirname "$0")/curl-source" >/dev/null; then
  echo "setup: kivo will use the system's libcurl (slower to load on the first request)" >&2
fi

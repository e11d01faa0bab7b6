#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need. Safe to run again:
# apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev nghttp2-client libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  nginx-light python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

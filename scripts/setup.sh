#!/usr/bin/env bash
# Installs what building and testing halvcmd needs on Debian 12. Idempotent:
# apt is asked only when a package is missing.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ clang libclang-rt-14-dev pkg-config patch dpkg-dev
  rapidjson-dev libboost-dev libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl ca-certificates python3 valgrind tzdata locales-all unicode-data
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halvcmd/ccache}
mkdir -p "$CCACHE_DIR"

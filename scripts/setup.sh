#!/usr/bin/env bash
# Installs what building and testing halvcmd needs on Debian 12. Idempotent:
# apt is asked only when a package is missing.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ clang libclang-rt-14-dev pkg-config patch dpkg-dev
  rapidjson-dev libxxhash-dev libboost-dev libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl ca-certificates python3 valgrind tzdata locales-all unicode-data
  gnutls-bin python3-ecdsa python3-six lld
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# apt_wait COMMAND...: runs an apt command; while another package manager
# (a fresh machine's unattended upgrades, say) holds apt's or dpkg's lock, waits
# and tries again, for 15 minutes at most.
apt_wait() {
  local deadline=$(( $(date +%s) + 900 )) out rc
  while :; do
    rc=0
    out=$("$@" 2>&1) || rc=$?
    if [ "$rc" -eq 0 ]; then
      [ -n "$out" ] && echo "$out"
      return 0
    fi
    if ! grep -qiE 'could not get lock|unable to (acquire|lock)|is another process using it' <<<"$out" ||
       [ "$(date +%s)" -ge "$deadline" ]; then
      echo "$out" >&2
      return "$rc"
    fi
    echo "Another package manager holds the lock; waiting." >&2
    sleep 10
  done
}
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt_wait apt-get update -qq
  apt_wait env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halvcmd/ccache}
mkdir -p "$CCACHE_DIR"

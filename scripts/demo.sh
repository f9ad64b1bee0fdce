#!/usr/bin/env bash
# Builds halvcmd (optimised) and runs a few of its local commands in a
# throw-away settings folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALV_BUILD_TESTS=OFF

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data"
halvcmd="$top/build/release/src/halvcmd"

# Redirected output is UTF-16 with a byte order mark; show it as UTF-8.
show() {
    echo "\$ halvcmd $*"
    local rc=0
    "$halvcmd" "$@" > "$home/out" 2> "$home/err" || rc=$?
    iconv -f UTF-16 -t UTF-8 "$home/out"
    iconv -f UTF-16 -t UTF-8 "$home/err" >&2
    echo "(exit code $rc)"
    echo
}

show -version
show -help
show help -default
show -d 192.0.2.10 -port 8443 -ssl reject -default
echo "config.json:"; cat "$home/data/.halvcmd/config.json"; echo; echo
show help CMD
show help -cert_del
show -clear_cache
# A prefix that names two options is refused (exit code 3).
show -de 192.0.2.10

#!/usr/bin/env bash
# Configures and builds one build tree: build.sh DIR [cmake options...]
#   HALV_JOBS  parallel jobs (default: the processors this run may use)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halvcmd/ccache}
cmake -S "$top" -B "$top/$dir" -G Ninja "$@" >/dev/null
cmake --build "$top/$dir" -j "${HALV_JOBS:-$(nproc)}"

#!/usr/bin/env bash
# Builds halvcmd (optimised) and runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALV_BUILD_TESTS=OFF
./build/release/src/halvcmd -version

#!/usr/bin/env bash
# Builds the toolkit's threaded test programs under ThreadSanitizer (clang,
# build/tsan) and runs every suite of them; a data race, a lock-order
# inversion or a failing test fails the run. The threaded programs are the
# folders under tests/toolkit whose sources start threads, so a new threaded
# test joins without a change here.
#   HALV_JOBS    parallel jobs (default: the processors this run may use)
#   TSAN_OPTIONS the sanitizer's options (default below)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

jobs=${HALV_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halvcmd/ccache}
tree=build/tsan

# tests/toolkit/tls/client -> toolkit_tls_client_tests (tests/CMakeLists.txt names them so)
mapfile -t programs < <(grep -rlE --include='*.cpp' 'std::(j?)thread|pthread_create' tests/toolkit |
    xargs -n 1 dirname | sort -u | sed -e 's|^tests/||' -e 's|/|_|g' -e 's|$|_tests|')
if [ "${#programs[@]}" -eq 0 ]; then
    echo "tsan.sh: no threaded test program found under tests/toolkit" >&2
    exit 1
fi
echo "threaded test programs: ${programs[*]}"

# Product code optimised as in the sanitizer tree, with the line tables every
# report's stacks need; the tests' own sources unoptimised.
flags="-O1 -gline-tables-only -DNDEBUG"
cmake -S "$top" -B "$top/$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" \
    -DHALV_SANITIZE_THREAD=ON -DHALV_BUILD_TESTS=ON -DHALV_TEST_COMPILE_OPTIONS=-O0 >/dev/null
cmake --build "$top/$tree" -j "$jobs" --target "${programs[@]}"

# Every report is printed (not only the first), and any report makes the
# program exit non-zero, which fails its entry.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=4}
pattern="^($(IFS='|'; echo "${programs[*]}"))\\."
cd "$tree"
rm -rf gtest-results
ctest -R "$pattern" --no-tests=error --output-on-failure -j "$jobs"

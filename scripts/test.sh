#!/usr/bin/env bash
# Builds every test with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs them all, after a bounded run of every fuzz target. Any failing test,
# fuzz finding or sanitizer report fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
# Nothing in the build, the tests or the scripts may read beside the checkout.
bash scripts/check-paths.sh
start=$(date +%s)
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALV_SANITIZE=ON -DHALV_BUILD_TESTS=ON
echo "build: $(( $(date +%s) - start )) s"
# The shipped program and the benchmarks build too (built, not run here).
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DHALV_BUILD_TESTS=OFF -DHALV_BUILD_BENCH=ON
echo "release build: $(( $(date +%s) - start )) s"
# Memcheck follows the secret scalars through the curve code with the scalar
# marked undefined (any branch or address depending on it is reported); it
# cannot run sanitized programs, so this tree has no sanitizers and builds
# only that program.
cmake -S "$top" -B "$top/build/ct" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALV_SANITIZE=OFF -DHALV_BUILD_TESTS=ON >/dev/null
cmake --build "$top/build/ct" --target ec_secret_tracking
(cd build/ct && ctest -R ec_secret_tracking --no-tests=error --output-on-failure)
# The fuzz targets run first, so that the test summary ends the output.
bash scripts/fuzz.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build/asan
ctest --output-on-failure -j "$(nproc)"

#!/usr/bin/env bash
# Builds every configuration a user may pick, warnings as errors, to show that
# each compiles cleanly: gcc and clang, each build type, with the tests and
# benchmarks and without them. Takes long (one full build a configuration);
# run it after a change that a compiler or optimisation level may see
# differently (the test command builds only the sanitizer and release trees).
#   check-configs.sh [gcc|clang] [BUILD_TYPE...]   (default: both, every type)
#   HALV_JOBS  parallel jobs (default: the processors this run may use)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh >/dev/null

compilers=(gcc clang)
if [ $# -gt 0 ] && { [ "$1" = gcc ] || [ "$1" = clang ]; }; then
    compilers=("$1")
    shift
fi
types=("$@")
[ ${#types[@]} -gt 0 ] || types=(Debug Release RelWithDebInfo MinSizeRel)

mkdir -p build
failed=()
for cc in "${compilers[@]}"; do
    if [ "$cc" = gcc ]; then c=gcc cxx=g++; else c=clang cxx=clang++; fi
    for type in "${types[@]}"; do
        for tests in ON OFF; do
            dir=build/check-$cc-$type-tests-$tests
            echo "== $cc $type, tests $tests"
            if ! bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_C_COMPILER=$c \
                    -DCMAKE_CXX_COMPILER=$cxx -DHALV_BUILD_TESTS=$tests -DHALV_BUILD_BENCH=$tests \
                    >"$dir.log" 2>&1; then
                grep -E "error|warning" "$dir.log" | head -n 20
                failed+=("$cc $type tests $tests")
            fi
        done
    done
done
if [ ${#failed[@]} -gt 0 ]; then
    printf 'failed: %s\n' "${failed[@]}"
    exit 1
fi
echo "every configuration built without a warning"

#!/usr/bin/env bash
# Runs every check of the project, each stage timed:
#   - the toolkit, the client and every test built with clang under
#     AddressSanitizer and UndefinedBehaviorSanitizer (build/asan);
#   - every fuzz target, built in the sanitizer tree, run for a bounded time;
#   - the shipped program, the module libraries, the benchmarks (built, not
#     run here), the secret-tracking program and the release checks optimised
#     with gcc (build/release), memcheck following the secret scalars through
#     the curve code, and the tests that look at what the optimised product
#     leaves in memory;
#   - every test of the sanitizer build.
# Any failing test, fuzz finding, sanitizer or memcheck report or compiler
# warning fails the run. The wall and processor time of each stage and of the
# whole run are printed at the end.
#   HALV_JOBS       parallel jobs (default: the processors this run may use)
#   FUZZ_SECONDS    time per fuzz target (default 20; 10 under CI)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

jobs=${HALV_JOBS:-$(nproc)}
export HALV_JOBS=$jobs
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halvcmd/ccache}

stage_names=()
stage_times=()
run_start=$(date +%s.%N)
timing_file=$(mktemp)
trap 'rm -f "$timing_file"' EXIT

# stage NAME COMMAND...: runs the command and records its wall time and the
# processor time of everything it ran.
stage() {
    local name=$1
    shift
    echo "== $name"
    local TIMEFORMAT='%R %U %S'
    if ! { time "$@" 2>&3; } 3>&2 2>"$timing_file"; then
        echo "$name failed"
        summary
        exit 1
    fi
    stage_names+=("$name")
    stage_times+=("$(tail -n 1 "$timing_file")")
}

summary() {
    local total_wall total_cpu=0 i wall user sys
    echo
    echo "Stage times (wall / processor, $jobs jobs):"
    for i in "${!stage_names[@]}"; do
        read -r wall user sys <<<"${stage_times[$i]}"
        printf '  %-28s %8.0f s %8.0f s\n' "${stage_names[$i]}" "$wall" "$(echo "$user + $sys" | bc)"
        total_cpu=$(echo "$total_cpu + $user + $sys" | bc)
    done
    total_wall=$(echo "$(date +%s.%N) - $run_start" | bc)
    printf '  %-28s %8.0f s %8.0f s\n' "whole run" "$total_wall" "$total_cpu"
}

stage "set-up" bash scripts/setup.sh
# Nothing in the build, the tests or the scripts may read beside the checkout.
stage "path check" bash scripts/check-paths.sh
# Every include stays within the layers it may reach; the check first shows on
# a small made-up tree that it catches each kind of wrong include.
stage "layer check" bash -c 'bash scripts/check-layers.sh --self-test && bash scripts/check-layers.sh'

# The sanitizer tree: optimised product code with line tables only (enough
# for every report's stack), test sources unoptimised. The fuzz targets are
# built in this same tree: the toolkit and the client carry libFuzzer's
# coverage instrumentation besides the sanitizers, which the tests run with
# too, so the product is compiled under clang once instead of twice (a
# separate fuzz tree cost about as much compiler time as this one's product
# code, some 15 minutes on two processors).
sanitizer_flags="-O1 -gline-tables-only -DNDEBUG"
stage "sanitizer build" bash scripts/build.sh build/asan \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$sanitizer_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitizer_flags" \
    -DHALV_SANITIZE=ON -DHALV_BUILD_TESTS=ON -DHALV_TEST_COMPILE_OPTIONS=-O0 -DHALV_BUILD_FUZZ=ON

# Under CI each target runs its whole seed corpus and then 10 s of random
# inputs (fuzz.sh fails a target that did not get through its corpus): half
# the time of a developer's run, three minutes less on two processors.
if [ "${CI:-}" = true ]; then
    export FUZZ_SECONDS=${FUZZ_SECONDS:-10}
fi
stage "fuzz runs" env HALV_FUZZ_TREE=build/asan bash scripts/fuzz.sh

# The optimised gcc tree: the product as it ships (no test hooks), the
# benchmarks, the secret-tracking program and the release checks (one program
# of the test files that look at released blocks and stacks, not the other
# tests).
stage "release build" bash scripts/build.sh build/release \
    -DCMAKE_BUILD_TYPE=Release -DHALV_BUILD_TESTS=OFF -DHALV_BUILD_BENCH=ON -DHALV_BUILD_SECRET_TRACKING=ON \
    -DHALV_BUILD_RELEASE_CHECKS=ON
# Memcheck follows the secret scalars through the curve code with the scalar
# marked undefined (any branch or address depending on it is reported); it
# cannot run sanitized programs, so this runs in the optimised tree.
stage "secret tracking" bash -c 'cd build/release && ctest -R ec_secret_tracking --no-tests=error --output-on-failure -j 2'
# A wipe of memory that is not read again is a dead store the optimiser may
# drop: the sanitizer tree would never show it, so the tests that look for
# secrets in released blocks and on a finished thread's stack run against the
# optimised product too.
stage "release checks" bash -c 'cd build/release && ctest -R release_memory_checks --no-tests=error --output-on-failure -j 2'

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest_log=$(mktemp)
trap 'rm -f "$timing_file" "$ctest_log"' EXIT
# Each GoogleTest suite is one ctest entry, which writes its cases' results here.
gtest_results=build/asan/gtest-results
rm -rf "$gtest_results"
stage "sanitizer tests" bash -c "set -o pipefail; cd build/asan && ctest --output-on-failure -j $jobs | tee '$ctest_log'"

summary
# The closing line counts the test cases of the sanitizer build: gtest's own
# results for the suites' entries, ctest's verdicts for the other entries.
total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$ctest_log")
read -r failed all <<<"$total"
skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\((Skipped|Not Run|Disabled)\)' "$ctest_log" || true)
cases=$(python3 - "$gtest_results" <<'PY'
import glob, json, sys
files = glob.glob(sys.argv[1] + "/**/*.json", recursive=True)
passed = failed = skipped = 0
for name in files:
    with open(name) as f:
        for suite in json.load(f)["testsuites"]:
            for case in suite["testsuite"]:
                if case.get("failures"):
                    failed += 1
                elif case.get("result") == "SKIPPED" or case.get("status") != "RUN":
                    skipped += 1
                else:
                    passed += 1
print(len(files), passed, failed, skipped)
PY
)
read -r suites case_passed case_failed case_skipped <<<"$cases"
echo "tests: $((case_passed + all - suites - failed - skipped)) passed, $((case_failed + failed)) failed, $((case_skipped + skipped)) skipped"

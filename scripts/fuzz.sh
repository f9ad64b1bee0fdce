#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*.cpp) with clang in build/fuzz and runs
# each for a bounded time on a copy of its seed corpus (fuzz/corpus/<name>/),
# so that the repository is never written. Any crash, leak, timeout or
# sanitizer report fails the run; the input that caused it is kept in
# build/fuzz/findings/.
#   FUZZ_SECONDS  time per target (default 20)
#   HALV_JOBS     targets run at once (default: the processors this run may use)
#   HALV_FUZZ_TREE  a build tree already configured with -DHALV_BUILD_FUZZ=ON
#                 (the sanitizer tree of scripts/test.sh) to build and run the
#                 targets in, instead of configuring build/fuzz
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
seconds=${FUZZ_SECONDS:-20}
jobs=${HALV_JOBS:-$(nproc)}
build=${HALV_FUZZ_TREE:-build/fuzz}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halvcmd/ccache}
if [ -z "${HALV_FUZZ_TREE:-}" ]; then
    # Line tables are all a finding's stack needs.
    flags="-O1 -gline-tables-only -DNDEBUG"
    cmake -S "$top" -B "$top/$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" \
        -DHALV_BUILD_FUZZ=ON -DHALV_BUILD_TESTS=OFF -DHALV_SANITIZE=OFF >/dev/null
elif ! grep -q '^HALV_BUILD_FUZZ:BOOL=ON' "$top/$build/CMakeCache.txt" 2>/dev/null; then
    echo "$build is not a tree configured with -DHALV_BUILD_FUZZ=ON" >&2
    exit 1
fi

targets=()
for src in fuzz/*.cpp; do
    targets+=("$(basename "$src" .cpp)")
done
cmake --build "$top/$build" -j "$jobs" --target "${targets[@]}"

findings="$top/$build/findings"
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# run_target NAME: one bounded run; its log and status stay in the work folder.
run_target() {
    local t=$1 corpus="$work/$1"
    mkdir -p "$corpus"
    if [ -d "fuzz/corpus/$t" ]; then
        cp -r "fuzz/corpus/$t/." "$corpus/"
    fi
    local rc=0
    (cd "$work" && "$top/$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$t-" "$corpus" >"$work/$t.log" 2>&1) || rc=$?
    echo "$rc" >"$work/$t.status"
}
# The targets run a few at a time, each on one processor.
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    echo "== $t: ${seconds} s on $(ls "fuzz/corpus/$t" 2>/dev/null | wc -l) seed inputs"
    run_target "$t" &
done
wait
failed=()
for t in "${targets[@]}"; do
    # libFuzzer reports INITED once every seed input has run; a run that
    # never got there did not cover its corpus.
    if [ "$(cat "$work/$t.status")" = 0 ] && ! grep -q 'INITED' "$work/$t.log"; then
        echo 1 >"$work/$t.status"
    fi
    if [ "$(cat "$work/$t.status")" != 0 ]; then
        echo "== $t failed:"
        tail -n 60 "$work/$t.log"
        failed+=("$t")
    else
        echo "== $t: $(grep -E "^stat::number_of_executed_units" "$work/$t.log" || echo "no stats")"
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found problems in: ${failed[*]} (inputs in $findings)"
    exit 1
fi
echo "fuzzing: ${#targets[@]} targets ran clean"

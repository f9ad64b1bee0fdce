#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*.cpp) with clang in build/fuzz and runs
# each for a bounded time on a copy of its seed corpus (fuzz/corpus/<name>/),
# so that the repository is never written. Any crash, leak, timeout or
# sanitizer report fails the run; the input that caused it is kept in
# build/fuzz/findings/.
#   FUZZ_SECONDS  time per target (default 20)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup.sh
seconds=${FUZZ_SECONDS:-20}
build=build/fuzz
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/halvcmd/ccache}
cmake -S "$top" -B "$top/$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DHALV_BUILD_FUZZ=ON -DHALV_BUILD_TESTS=OFF -DHALV_SANITIZE=OFF >/dev/null

targets=()
for src in fuzz/*.cpp; do
    targets+=("$(basename "$src" .cpp)")
done
cmake --build "$top/$build" --target "${targets[@]}"

findings="$top/$build/findings"
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for t in "${targets[@]}"; do
    corpus="$work/$t"
    mkdir -p "$corpus"
    if [ -d "fuzz/corpus/$t" ]; then
        cp -r "fuzz/corpus/$t/." "$corpus/"
    fi
    echo "== $t: ${seconds} s on $(ls "$corpus" | wc -l) seed inputs"
    if ! (cd "$work" && "$top/$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$findings/$t-" "$corpus" >"$work/$t.log" 2>&1); then
        tail -n 60 "$work/$t.log"
        failed+=("$t")
    else
        grep -E "^stat::number_of_executed_units|^Done" "$work/$t.log" || true
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found problems in: ${failed[*]} (inputs in $findings)"
    exit 1
fi
echo "fuzzing: ${#targets[@]} targets ran clean"

#!/usr/bin/env bash
# Runs every benchmark program of a build tree configured with
# -DHALV_BUILD_BENCH=ON (each measures OpenSSL in the same run) and prints
# the whole ratio table: OpenSSL CPU time / ours, fastest of N repetitions,
# so 1.0 means as fast. Usage: bench-ratios.sh BUILD_DIR [REPETITIONS]
# A program that fails, or a benchmark of it that cannot run (a skipped
# benchmark reports "ERROR OCCURRED"), is named at the end and the script
# exits non-zero once every program has run.
set -euo pipefail
dir=${1:?build directory}
reps=${2:-5}
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failed=()
# A timing row of the console report: its name (which may hold spaces), then
# wall time, CPU time (aggregate rows such as the coefficient of variation
# are in percent) and the iteration count.
row='[-+.0-9e]+ (ns|us|ms|s|%)[[:space:]]+[-+.0-9e]+ (ns|us|ms|s|%)[[:space:]]+[0-9]+([[:space:]]|$)'
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for prog in "$dir"/bench/*_bench; do
    [ -x "$prog" ] || continue
    name=$(basename "$prog")
    echo "== $name"
    # Every repetition is its own run, the fastest of which each program's
    # reporter keeps; each program is run alone and its benchmarks in their
    # own order, so that a benchmark may rely on what an earlier one of its
    # program made. What the program prints after its runs (the ratio
    # table) is kept; the timing rows, their header and blank lines are
    # dropped.
    status=0
    "$prog" --benchmark_repetitions="$reps" --benchmark_min_time=0.2 >"$out" 2>"$err" || status=$?
    sed -i 's/\x1b\[[0-9;]*m//g' "$out"
    grep -Ev "$row|ERROR OCCURRED|^-+\$|^Benchmark |^[[:space:]]*\$" "$out" || true
    if [ "$status" -ne 0 ]; then
        echo "!! $name exited with status $status"
        tail -n 5 "$err" | sed 's/^/!! /'
        failed+=("$name (exit status $status)")
    fi
    if grep -q 'ERROR OCCURRED' "$out"; then
        grep 'ERROR OCCURRED' "$out" | sed 's/^/!! /'
        failed+=("$name (a benchmark could not run)")
    fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# The client's schema path (download, cache, model) against curl.
if [ -x "$dir/src/halvcmd" ]; then
    echo "== schema_download"
    python3 "$(dirname "$0")/../bench/schema_download.py" "$dir" "$reps" || failed+=("schema_download (exit status $?)")
fi
if [ "${#failed[@]}" -ne 0 ]; then
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi

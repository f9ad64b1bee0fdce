#!/usr/bin/env bash
# Runs every benchmark program of a build tree configured with
# -DHALV_BUILD_BENCH=ON (each measures OpenSSL in the same run) and prints
# the whole ratio table: OpenSSL CPU time / ours, fastest of N repetitions,
# so 1.0 means as fast. Usage: bench-ratios.sh BUILD_DIR [REPETITIONS]
set -euo pipefail
dir=${1:?build directory}
reps=${2:-5}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for prog in "$dir"/bench/*_bench; do
    [ -x "$prog" ] || continue
    echo "== $(basename "$prog")"
    # Keeps what each program prints after its runs (the ratio table): the
    # timing rows, their header and blank lines are dropped. The repetitions
    # of all lines run interleaved in random order, so that a busy spell of
    # the shared machine does not fall on one line's repetitions only.
    "$prog" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
        --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' |
        grep -Ev '^-+$|^Benchmark |_(mean|median|stddev|cv|min)[[:space:]]|[0-9] (ns|us|ms) |^[[:space:]]*$' || true
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# The client's schema path (download, cache, model) against curl.
if [ -x "$dir/src/halvcmd" ]; then
    echo "== schema_download"
    python3 "$(dirname "$0")/../bench/schema_download.py" "$dir" "$reps"
fi

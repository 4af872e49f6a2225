#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a given time, as many at
# once as there are jobs (each target keeps one core busy), and stops at the
# first that fails.
#
#   tools/fuzz_run.sh <fuzz build folder> <seconds per target> <jobs>
#
# Target <name> is built from tests/fuzz/<name>_fuzz.cpp; its seeds are
# tests/fuzz/corpus/<name>/ (never written), and what a run finds goes to
# <fuzz build folder>/corpus-<name>/. Each run's output is kept in
# <fuzz build folder>/<name>.log; a finished target prints its final stats
# (the tail of its log when it failed).
set -uo pipefail

dir=$1 seconds=$2 jobs=$3
case "$jobs" in '' | *[!0-9]* | 0) jobs=1 ;; esac

names=()
for src in tests/fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    name=$(basename "$src" _fuzz.cpp)
    mkdir -p "$dir/corpus-$name"
    names+=("$name")
done
[ ${#names[@]} -gt 0 ] || exit 0

if ! python3 tools/run_jobs.py --jobs "$jobs" --logs "$dir" --label "fuzz" \
    --summary '^(Done|stat::number_of_executed_units)' --names "${names[@]}" -- \
    "$dir/{}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$dir/corpus-{}" "tests/fuzz/corpus/{}"; then
    echo "fuzz run failed"
    exit 1
fi

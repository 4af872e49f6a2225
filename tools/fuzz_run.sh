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
# (the whole tail of its log when it failed).
set -uo pipefail

dir=$1 seconds=$2 jobs=$3
case "$jobs" in '' | *[!0-9]* | 0) jobs=1 ;; esac

run_one() {
    local dir=$1 seconds=$2 name=$3
    local log=$dir/$name.log
    mkdir -p "$dir/corpus-$name"
    if ! "$dir/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$dir/corpus-$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
        {
            echo "== fuzz $name (${seconds}s)"
            tail -n 60 "$log"
            echo "fuzz target $name failed (log: $log)"
        } | flock "$dir/.fuzz-out.lock" cat
        return 255 # makes xargs stop starting targets
    fi
    {
        echo "== fuzz $name (${seconds}s)"
        grep -E '^(Done|stat::number_of_executed_units)' "$log" || tail -n 3 "$log"
    } | flock "$dir/.fuzz-out.lock" cat
}
export -f run_one

names=()
for src in tests/fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    names+=("$(basename "$src" _fuzz.cpp)")
done
[ ${#names[@]} -gt 0 ] || exit 0

printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ "$dir" "$seconds" {}
status=$?
[ "$status" = 0 ] || echo "fuzz run failed"
exit "$status"

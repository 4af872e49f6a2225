#!/usr/bin/env bash
# Runs one stage of `make test` and says how long it took, so a slow stage
# shows at once.
#
#   tools/timed_stage.sh <record file> <stage name> <command> [args...]
#       runs the command; prints "== <stage>: <time>" (or "FAILED after <time>")
#       and adds a line to the record file. When the stage fails, it prints
#       every stage recorded so far and exits with the command's status.
#   tools/timed_stage.sh --summary <record file>
#       prints the stages recorded so far and their total.
set -uo pipefail

summary() {
    [ -s "$1" ] || return 0
    echo "== stage times"
    awk -F'\t' '{ printf "%8s  %-6s %s\n", $2, $3, $1; total += $4 }
        END { printf "%8s  total\n", sprintf("%dm%02ds", total / 60, total % 60) }' "$1"
}

if [ "${1:-}" = --summary ]; then
    summary "$2"
    exit 0
fi

record=$1 stage=$2
shift 2
mkdir -p "$(dirname "$record")"
start=$(date +%s)
"$@"
status=$?
took=$(($(date +%s) - start))
shown=$(printf '%dm%02ds' $((took / 60)) $((took % 60)))
if [ "$status" = 0 ]; then
    printf '%s\t%s\tok\t%d\n' "$stage" "$shown" "$took" >>"$record"
    echo "== $stage: $shown"
else
    printf '%s\t%s\tFAILED\t%d\n' "$stage" "$shown" "$took" >>"$record"
    echo "== $stage: FAILED after $shown"
    summary "$record"
fi
exit "$status"

#!/bin/sh
# Runs a relay test program in a process-id namespace of its own, inside the
# namespaces of tests/support/netns/run_in_netns.sh (its launcher before
# this one):
#
#   run_in_netns.sh own_pids.sh PROGRAM [ARGS...]
#
# The station under test removes leftover media servers with
# "pkill -x mediamtx" and uses the fixed ports 9997 and 8554: the network
# namespace keeps the ports to the test, this one keeps pkill from reaching
# any process beyond the test's own (a fresh /proc shows only them).
# PLENWARTH_OUTER_PIDNS tells the program which namespace it left, so it can
# check that it runs in another one. A listing run (--gtest_list_tests) and a
# run outside the network namespaces run the program as it is; the program
# then skips its tests.
set -u

for a in "$@"; do
  case "$a" in --gtest_list_tests*) exec "$@" ;; esac
done
case "${PLENWARTH_NETNS:-}" in ready) ;; *) exec "$@" ;; esac

PLENWARTH_OUTER_PIDNS=$(readlink /proc/self/ns/pid)
export PLENWARTH_OUTER_PIDNS
if ! unshare -pf --mount-proc true 2>/dev/null; then
  PLENWARTH_NETNS="unavailable:cannot create a process-id namespace here" exec "$@"
fi
# A shell as the namespace's first process: it waits for the program, and
# orphans of the test (killed stand-ins' children) are reaped with it.
exec unshare -pf --mount-proc sh -c '"$@"' own_pids "$@"

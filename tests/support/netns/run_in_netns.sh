#!/bin/sh
# Runs a test program inside network namespaces of its own, so that what it
# does on the network (multicast scans, name lookups, connections to private
# addresses) never reaches a real network or the real resolver.
#
#   run_in_netns.sh PROGRAM [ARGS...]
#
# The layout, built before the program (and so before any of its threads)
# starts:
#   station namespace (the program):  lo, veth0 192.168.77.1/24, veth2 10.77.0.1/24
#   device namespace A:               lo, veth1 192.168.77.20/24
#   device namespace B:               lo, veth3 10.77.0.20/24
# A mount namespace gives the program its own /etc/hosts (below) and a
# resolver that points at 127.0.0.1, where nothing answers unless a test
# puts a listener there (a query then waits 5 s for its answer).
#
# The program learns the layout from the environment:
#   PLENWARTH_NETNS=ready            the namespaces are in place
#   PLENWARTH_NETNS_DEV_A=PID        a process in device namespace A
#   PLENWARTH_NETNS_DEV_B=PID        one in device namespace B
# and runs a stand-in inside a device namespace with
#   nsenter -t $PLENWARTH_NETNS_DEV_A -n COMMAND...
# When the namespaces cannot be made (no privilege, no iproute2) the program
# runs with PLENWARTH_NETNS=unavailable:REASON and must skip its tests.
# A listing run (--gtest_list_tests) runs the program as it is.
set -u

for a in "$@"; do
  case "$a" in --gtest_list_tests*) exec "$@" ;; esac
done

if [ "${PLENWARTH_NETNS_INNER:-}" != 1 ]; then
  if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
    PLENWARTH_NETNS="unavailable:unshare or ip (iproute2) is missing" exec "$@"
  fi
  if ! unshare -rnm true 2>/dev/null; then
    PLENWARTH_NETNS="unavailable:cannot create user, network and mount namespaces here" exec "$@"
  fi
  PLENWARTH_NETNS_INNER=1 exec unshare -rnm sh "$0" "$@"
fi

# Inside: a new network and mount namespace.
fail() {
  msg=$1; shift
  echo "run_in_netns: $msg" >&2
  cleanup
  PLENWARTH_NETNS="unavailable:$msg" exec "$@"
}
DEV_A=""
DEV_B=""
D=""
cleanup() {
  [ -n "$DEV_A" ] && kill "$DEV_A" 2>/dev/null
  [ -n "$DEV_B" ] && kill "$DEV_B" 2>/dev/null
  [ -n "$D" ] && rm -rf "$D"
}
D=$(mktemp -d) || { PLENWARTH_NETNS="unavailable:no temporary folder" exec "$@"; }

cat > "$D/hosts" <<'HOSTS'
127.0.0.1 localhost
::1 localhost
192.168.77.20 nvr.test
10.77.0.20 nvr-b.test
192.168.77.20 twice.test
192.168.77.20 twice.test
192.168.77.20 mixed.test
8.8.8.8 mixed.test
192.168.77.20 mixed6.test
2001:db8::20 mixed6.test
8.8.4.4 public.test
192.168.77.1 box.test
192.168.77.20 ä.lan
127.0.0.1 xn--4ca.lan
192.168.77.1 xn--bcher-kva.test
127.0.0.1 192.168.77.1.evil.lan
192.168.77.1 10.77.0.20.box.lan
HOSTS
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:1\n' > "$D/resolv.conf"

set_up() {
  mount --make-rprivate / 2>/dev/null
  mount --bind "$D/hosts" /etc/hosts || return 1
  mount --bind "$D/resolv.conf" /etc/resolv.conf || return 1
  ip link set lo up || return 1
  # Device namespaces: each held by a bounded sleeper.
  unshare -n sleep 900 & DEV_A=$!
  unshare -n sleep 900 & DEV_B=$!
  i=0
  while [ "$(readlink /proc/$DEV_A/ns/net)" = "$(readlink /proc/self/ns/net)" ] ||
        [ "$(readlink /proc/$DEV_B/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do
    i=$((i + 1)); [ $i -gt 200 ] && return 1; sleep 0.01
  done
  ip link add veth0 type veth peer name veth1 || return 1
  ip link set veth1 netns "$DEV_A" || return 1
  ip addr add 192.168.77.1/24 dev veth0 && ip link set veth0 up || return 1
  nsenter -t "$DEV_A" -n sh -c \
    'ip link set lo up && ip addr add 192.168.77.20/24 dev veth1 && ip link set veth1 up' || return 1
  ip link add veth2 type veth peer name veth3 || return 1
  ip link set veth3 netns "$DEV_B" || return 1
  ip addr add 10.77.0.1/24 dev veth2 && ip link set veth2 up || return 1
  nsenter -t "$DEV_B" -n sh -c \
    'ip link set lo up && ip addr add 10.77.0.20/24 dev veth3 && ip link set veth3 up' || return 1
  # Addresses usable at once (no duplicate-address wait for IPv4; links up).
  i=0
  while ! ip -4 addr show dev veth0 | grep -q 'inet ' || ! ip -4 addr show dev veth2 | grep -q 'inet '; do
    i=$((i + 1)); [ $i -gt 200 ] && return 1; sleep 0.01
  done
  return 0
}

if ! set_up; then
  fail "setting up the namespaces failed" "$@"
fi

PLENWARTH_NETNS=ready PLENWARTH_NETNS_DEV_A=$DEV_A PLENWARTH_NETNS_DEV_B=$DEV_B "$@"
rc=$?
cleanup
exit $rc

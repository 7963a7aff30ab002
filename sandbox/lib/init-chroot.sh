#!/bin/bash
# Second half of the sandbox's process 1, inside the private root view:
# network, LAN namespace, peers, then reaping for the rest of its life.
#
#   init-chroot.sh HARNESS PEERS
set -euo pipefail
h=$1 peers=$2
trap 'echo "init: failed at line $LINENO" >&2; : >/sandbox/failed' ERR
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

ip link set lo up

# The LAN: a second network namespace held by a process of this pid
# namespace. unshare(2) happens after the fork, so wait until the holder's
# namespace really is a different one before moving anything into it.
unshare --net sleep infinity &
lan=$!
echo "$lan" >/sandbox/pids/lan.pid
me=$(readlink /proc/self/ns/net)
for _ in $(seq 200); do
  [ "$(readlink "/proc/$lan/ns/net" 2>/dev/null)" != "$me" ] && break
  sleep 0.01
done
[ "$(readlink "/proc/$lan/ns/net")" != "$me" ]

# eth0 starts down, with the veth's random MAC address: bringing it up with
# the factory address is the daemon's job.
ip link add eth0 type veth peer name lan0 netns "$lan"
nsenter -t "$lan" -n sh -c '
  ip link set lo up
  ip addr add 10.99.0.1/24 dev lan0
  ip link set lan0 up'

# Peers: each peers.d/NAME.sh is sourced here with the helpers of peer.sh.
# shellcheck source=peer.sh
. "$h/lib/peer.sh"
for p in $peers; do
  [ -f "$h/peers.d/$p.sh" ] || { echo "init: no peer $p" >&2; exit 1; }
  echo "init: starting peer $p"
  # shellcheck disable=SC1090
  . "$h/peers.d/$p.sh"
done

: >/sandbox/ready

# Process 1: no default signal actions apply to it; the harness ends the
# namespace with SIGKILL from outside. bash reaps every child, adopted ones
# included, whenever SIGCHLD interrupts the wait.
trap - ERR
set +e
while :; do
  sleep 3600 &
  wait $!
done

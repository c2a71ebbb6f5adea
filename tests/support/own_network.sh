#!/bin/sh
# Runs a test binary in a network namespace of its own: loopback, and one
# private LAN address on a veth pair whose other end stays in the namespace
# too, with the default route on it (a route's source is how the program
# finds its LAN address; what is sent that way reaches no one). Tests that need "a LAN address" find
# one, and whatever the sessions a test opens dial, announce or multicast
# stays on this machine. Without the right to make a namespace (not root) it
# runs as it is and says so.
if unshare -n true 2>/dev/null; then
  exec unshare -n /bin/sh -c '
    set -e
    ip link set lo up
    ip link add pnlan0 type veth peer name pnlan1
    ip addr add 10.77.0.1/24 dev pnlan0
    ip link set pnlan0 up
    ip link set pnlan1 up
    ip route add default dev pnlan0
    exec "$@"' sh "$@"
fi
echo "own_network.sh: cannot make a network namespace (needs root); running on the host's network" >&2
exec "$@"

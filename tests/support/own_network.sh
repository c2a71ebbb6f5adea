#!/bin/sh
# Runs a test binary in a network namespace of its own with only loopback up:
# whatever the sessions a test opens dial, announce or multicast stays on
# this machine. Without the right to make one (not root) it runs as it is and
# says so.
if unshare -n true 2>/dev/null; then
  exec unshare -n /bin/sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "own_network.sh: cannot make a network namespace (needs root); running on the host's network" >&2
exec "$@"

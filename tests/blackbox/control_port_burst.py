"""A hostile host on the segment against a receiver's control port, from
several addresses of its own: each address keeps as many connections open as
the receiver lets it, each sending a scrap of an opening line and closed
again before the receiver's shed delay, so the opening slots stay taken. For
a bounded time and a bounded number of attempts. Prints one JSON line of
counts when it ends.

usage: control_port_burst.py HOST PORT SECONDS FROM [PER_ADDR [HOLD_MIN,HOLD_MAX]]
(FROM: comma-separated source addresses; HOLD: seconds a connection lives,
1.8,2.8 unless given)"""

import json
import random
import socket
import sys
import time

MAX_ATTEMPTS = 20000
HOLD = (1.8, 2.8)  # seconds a connection lives, under the 3 s shed delay


def main():
    host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    sources = sys.argv[4].split(",")
    per = int(sys.argv[5]) if len(sys.argv) > 5 else 8
    hold = tuple(float(x) for x in sys.argv[6].split(",")) if len(sys.argv) > 6 else HOLD
    counts = {"opened": 0, "refused": 0}
    pools = {a: [] for a in sources}  # (socket, close at)
    attempts = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and attempts < MAX_ATTEMPTS:
        now = time.monotonic()
        for src, pool in pools.items():
            for entry in [e for e in pool if e[1] <= now]:
                pool.remove(entry)
                entry[0].close()
            while len(pool) < per and attempts < MAX_ATTEMPTS and time.monotonic() < end:
                attempts += 1
                try:
                    s = socket.create_connection((host, port), timeout=3, source_address=(src, 0))
                    s.sendall(b'{"type":')
                    pool.append((s, now + random.uniform(*hold)))
                    counts["opened"] += 1
                except OSError:
                    counts["refused"] += 1
                    break
        time.sleep(0.05)
    for pool in pools.values():
        for s, _ in pool:
            s.close()
    print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    main()

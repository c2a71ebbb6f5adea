"""A hostile host on the segment against a receiver's data plane, from
several addresses of its own: slow bodies (a full upload head, then one body
byte every few seconds, the connection held as long as the receiver lets
it) and churn (connections renewed faster than the receiver's shed delay,
each holding a slot for a moment and closed). Each kind reopens what the
receiver closed, for a bounded time and a bounded number of attempts.
Prints one JSON line of counts when it ends.

usage: data_plane_flood.py HOST PORT SECONDS SLOW_FROM CHURN_FROM [SLOW_PER_ADDR] [CHURN_PER_ADDR]
(SLOW_FROM, CHURN_FROM: comma-separated source addresses, "-" for none)"""

import json
import random
import socket
import ssl
import sys
import time

MAX_ATTEMPTS = 20000
BODY_BYTE_EVERY = 5.0
CHURN_HOLD = (0.3, 1.5)  # seconds a churned connection lives, under the 3 s shed delay
HEAD = (b"POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n{")


def main():
    host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    slow_from = [] if sys.argv[4] == "-" else sys.argv[4].split(",")
    churn_from = [] if sys.argv[5] == "-" else sys.argv[5].split(",")
    slow_per = int(sys.argv[6]) if len(sys.argv) > 6 else 8
    churn_per = int(sys.argv[7]) if len(sys.argv) > 7 else 8
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    counts = {"slow_opened": 0, "slow_closed": 0, "churn_opened": 0, "refused": 0, "slow_held_max": 0}
    slow = {a: [] for a in slow_from}
    churn = {a: [] for a in churn_from}  # (socket, close at)
    attempts = 0
    end = time.monotonic() + seconds
    next_byte = time.monotonic() + BODY_BYTE_EVERY

    def connect(src, first):
        s = socket.create_connection((host, port), timeout=3, source_address=(src, 0))
        try:
            t = ctx.wrap_socket(s)
            t.sendall(first)
            t.setblocking(False)
            return t
        except BaseException:
            s.close()
            raise

    def closed(sock):
        try:
            return sock.recv(1) == b""
        except (BlockingIOError, ssl.SSLWantReadError):
            return False
        except OSError:
            return True

    while time.monotonic() < end and attempts < MAX_ATTEMPTS:
        now = time.monotonic()
        for src, pool in slow.items():
            for s in [s for s in pool if closed(s)]:
                pool.remove(s)
                s.close()
                counts["slow_closed"] += 1
            while len(pool) < slow_per and attempts < MAX_ATTEMPTS and time.monotonic() < end:
                attempts += 1
                try:
                    pool.append(connect(src, HEAD))
                    counts["slow_opened"] += 1
                except (OSError, ssl.SSLError):
                    counts["refused"] += 1
                    break
        counts["slow_held_max"] = max(counts["slow_held_max"], sum(len(p) for p in slow.values()))
        for src, pool in churn.items():
            for entry in [e for e in pool if e[1] <= now or closed(e[0])]:
                pool.remove(entry)
                entry[0].close()
            while len(pool) < churn_per and attempts < MAX_ATTEMPTS and time.monotonic() < end:
                attempts += 1
                try:
                    pool.append((connect(src, b"P"), now + random.uniform(*CHURN_HOLD)))
                    counts["churn_opened"] += 1
                except (OSError, ssl.SSLError):
                    counts["refused"] += 1
                    break
        if now >= next_byte:
            for pool in slow.values():
                for s in pool:
                    try:
                        s.send(b" ")  # one more body byte; the body never ends
                    except (OSError, ssl.SSLError):
                        pass
            next_byte = now + BODY_BYTE_EVERY
        time.sleep(0.05)
    for pool in slow.values():
        for s in pool:
            s.close()
    for pool in churn.values():
        for s, _ in pool:
            s.close()
    print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    main()

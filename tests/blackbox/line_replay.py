"""Replays captured control lines from each of several source addresses of a
hostile host: connects to the receiver, sends the lines as they were, and
reports what came back before the receiver closed or a few seconds passed.
Lines come as JSON ({"lines": [...]}) on stdin; prints one JSON object per
source.

usage: line_replay.py DST PORT SOURCES"""

import json
import socket
import sys
import time

WAIT = 4.0


def main():
    dst, port, sources = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
    lines = json.loads(sys.stdin.read())["lines"]
    for src in sources:
        s = socket.create_connection((dst, port), timeout=3, source_address=(src, 0))
        for line in lines:
            s.sendall(line.encode() + b"\n")
            time.sleep(0.05)
        got = b""
        closed = False
        end = time.monotonic() + WAIT
        s.settimeout(0.2)
        while time.monotonic() < end:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            got += chunk
        s.close()
        print(json.dumps({"source": src, "got": [x.decode(errors="replace") for x in got.split(b"\n") if x],
                          "closed": closed}), flush=True)


if __name__ == "__main__":
    main()

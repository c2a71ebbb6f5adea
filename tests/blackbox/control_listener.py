"""A foreign listener on a LAN control port that answers nothing and keeps
every line it is sent: one JSON line per received line ({"event": "line",
"conn": n, "text": ...}) and per connection ({"event": "conn", "conn": n,
"from": addr}), {"event": "listening"} once bound. Runs until its standard
input closes or `hold_s` passes; connections are held open for
`hold_conn_s` each (the peer then sees its read run out, not a close).

    control_listener.py '{"bind": "192.168.79.2", "port": 53318, "hold_s": 60, "hold_conn_s": 20}'
"""

import json
import select
import socket
import sys
import time


def say(**fields):
    print(json.dumps(fields), flush=True)


def main():
    plan = json.loads(sys.argv[1])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((plan["bind"], plan.get("port", 53318)))
    srv.listen(16)
    say(event="listening")
    conns = {}  # socket -> (n, opened, buffer)
    n = 0
    end = time.monotonic() + plan["hold_s"]
    while time.monotonic() < end:
        ready, _, _ = select.select([srv, sys.stdin, *conns], [], [], 0.2)
        for r in ready:
            if r is srv:
                c, addr = srv.accept()
                n += 1
                conns[c] = [n, time.monotonic(), b""]
                say(event="conn", conn=n, **{"from": addr[0]})
            elif r is sys.stdin:
                if not sys.stdin.readline():
                    end = 0
            else:
                data = r.recv(65536)
                entry = conns[r]
                if not data:
                    r.close()
                    del conns[r]
                    continue
                entry[2] += data
                while b"\n" in entry[2]:
                    line, entry[2] = entry[2].split(b"\n", 1)
                    say(event="line", conn=entry[0], text=line.decode(errors="replace"))
        for c, entry in list(conns.items()):
            if time.monotonic() - entry[1] > plan.get("hold_conn_s", 20):
                c.close()
                del conns[c]
    for c in conns:
        c.close()
    srv.close()


if __name__ == "__main__":
    main()

"""Opens clipboard wires to a receiver from each of several source addresses
of a hostile host, all at once: per source one wire that says only
"clipboard-hello" and one that follows it with a session-hello no account
signed (a source given as "ADDR:quiet" or "ADDR:forged": that one only).
Reports, per wire, what came back and after how long the receiver closed it
(or that it stayed open past the limit). Prints one JSON object per wire.

usage: clipboard_wires.py DST PORT SOURCES LIMIT_SECONDS"""

import base64
import json
import os
import socket
import sys
import threading
import time


def forged_hello():
    b64 = lambda n: base64.urlsafe_b64encode(os.urandom(n)).rstrip(b"=").decode()
    return {"type": "session-hello", "sessionId": os.urandom(16).hex(), "deviceCert": b64(200), "ephPub": b64(32),
            "tlsCertFp": os.urandom(32).hex(), "ephSig": b64(64), "kex": True}


def wire(dst, port, src, kind, limit, out):
    began = time.monotonic()
    s = socket.create_connection((dst, port), timeout=3, source_address=(src, 0))
    s.sendall(b'{"type":"clipboard-hello"}\n')
    if kind == "forged":
        s.sendall((json.dumps(forged_hello()) + "\n").encode())
    got = b""
    closed_after = None
    s.settimeout(0.2)
    while time.monotonic() < began + limit:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            closed_after = time.monotonic() - began
            break
        if not chunk:
            closed_after = time.monotonic() - began
            break
        got += chunk
    s.close()
    out.append({"source": src, "kind": kind, "closed_after": closed_after,
                "got": [x.decode(errors="replace") for x in got.split(b"\n") if x]})


def main():
    dst, port, sources, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(","), float(sys.argv[4])
    out = []
    wires = []
    for source in sources:
        src, _, only = source.partition(":")
        wires += [(src, kind) for kind in ("quiet", "forged") if only in ("", kind)]
    threads = [threading.Thread(target=wire, args=(dst, port, src, kind, limit, out)) for src, kind in wires]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for row in out:
        print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()

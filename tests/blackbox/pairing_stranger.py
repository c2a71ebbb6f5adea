"""A stranger on the segment that opens nearby pairings with a visible
device and parks each one at the word comparison: hello, then the signed
eph-sig once the ack came, then silence. Keys are fresh per ceremony
(python3-cryptography). With `sources`, the ceremonies leave from those
addresses of this host in turn; with "announce", each fresh key is first
announced from its ceremony's address (a nearby announce to the target's
discovery port), so the target lists it as a device nearby. Prints one JSON
line per ceremony ("parked" or "refused") and {"event": "done"}, then holds
every connection open until its standard input closes or `hold_s` passes.

    pairing_stranger.py '{"target": "192.168.79.2", "count": 16, "hold_s": 120, "sources": ["192.168.79.3"]}'
"""

import base64
import hashlib
import json
import os
import select
import socket
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
PORT = 53318
LINE_LIMIT = 65536


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def unb64u(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def say(**fields):
    print(json.dumps(fields), flush=True)


def read_line(sock, deadline):
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or len(data) > LINE_LIMIT:
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data.decode()


def announce(target, source, device, tls):
    """The nearby announce of a device with this key, from `source`."""
    device_id = hashlib.sha256(device.public_key().public_bytes(*RAW)).hexdigest()
    text = json.dumps({"alias": "stranger", "deviceType": "desktop", "fingerprint": tls.hex(), "protocol": "https",
                       "port": 53317, "announce": True, "nearby": True,
                       "pelNearby": {"v": 1, "deviceId": device_id, "type": "desktop",
                                     "controlAddr": f"{source or '0.0.0.0'}:53318"}}, separators=(",", ":"))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if source:
        s.bind((source, 0))
    s.sendto(text.encode(), (target, 53317))
    s.close()


def park(target, source=None, announced=False):
    """One ceremony up to the compare; the open socket, or the reason it was refused."""
    device = Ed25519PrivateKey.generate()
    eph = X25519PrivateKey.generate()
    pairing_id = os.urandom(16)
    tls = os.urandom(32)
    if announced:
        announce(target, source, device, tls)
        time.sleep(0.3)  # the target lists it before the hello comes
    s_eph = eph.public_key().public_bytes(*RAW)
    hello = {"type": "nearby-pair-hello", "v": 1, "pairingId": pairing_id.hex(), "sEphPub": b64u(s_eph),
             "sDevicePub": b64u(device.public_key().public_bytes(*RAW)), "sTlsCertFp": tls.hex(),
             "name": "stranger", "deviceType": "desktop", "mode": "sas"}
    sock = socket.create_connection((target, PORT), timeout=5, source_address=(source, 0) if source else None)
    sock.sendall((json.dumps(hello, separators=(",", ":")) + "\n").encode())
    line = read_line(sock, time.monotonic() + 10)
    if line is None:
        sock.close()
        return None, "no ack"
    ack = json.loads(line)
    if ack.get("type") != "nearby-pair-ack":
        sock.close()
        return None, ack.get("type", "?")
    r_eph = unb64u(ack["rEphPub"])
    nonce = unb64u(ack["pairingNonce"])
    signed = b"pellun/nearby-eph-sig/v1" + pairing_id + s_eph + r_eph + nonce + tls
    sig = {"type": "nearby-pair-eph-sig", "v": 1, "pairingId": pairing_id.hex(), "sEphSig": b64u(device.sign(signed))}
    sock.sendall((json.dumps(sig, separators=(",", ":")) + "\n").encode())
    return sock, None


def main():
    plan = json.loads(sys.argv[1])
    held = []
    sources = plan.get("sources") or [None]
    for i in range(plan["count"]):
        try:
            sock, why = park(plan["target"], sources[i % len(sources)], plan.get("announce", False))
        except OSError as e:
            sock, why = None, str(e)
        if sock is None:
            say(event="refused", n=i, why=why)
        else:
            held.append(sock)
            say(event="parked", n=i)
    say(event="done", parked=len(held))
    end = time.monotonic() + plan["hold_s"]
    while time.monotonic() < end:
        ready, _, _ = select.select([sys.stdin], [], [], 0.5)
        if ready and not sys.stdin.readline():
            break
    for sock in held:
        sock.close()


if __name__ == "__main__":
    main()

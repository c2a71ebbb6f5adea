"""An independent account-advert peer: builds adverts from the public
format (cbor2 for the certificate body, python3-cryptography for Ed25519)
and sends them by unicast from chosen source addresses. Run inside a test
network namespace:  discovery_peer.py '<json plan>'.

Two hostile nearby peers built from the public announce format:

    discovery_peer.py flood '{"local": ip, "to": ip, "count": n, "seconds": s}'
sends `count` announces, each with a fresh device id, evenly over `seconds`
to `to` (bounded in count and time) and prints {"sent": n}.

    discovery_peer.py forge '{"local": ip, "victim": ip, "seconds": s}'
listens on the announce group until it hears an announce from `victim`, then
repeats that announce as its own every 20 ms for `seconds`, while a TCP
listener on its port 53318 takes every connection and closes it at once.
Prints {"event": "done", "heard": bool, "forged": n, "connections": n}; with
"say_heard" in the plan also {"event": "heard"} once it has the announce to
repeat. With "sources" (addresses of this host) the copies leave from each
of them in turn, each every 20 ms, and each has such a listener; with
"record" the listeners answer nothing, hold every connection open and print
{"event": "line", "from": addr, "text": line} for each line they are sent."""

import base64
import hashlib
import json
import os
import socket
import struct
import sys
import time

import cbor2
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

LABEL = b"pellun/advert/v1"


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def pub(k):
    return k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def cert_envelope(account, device, name="peer"):
    body = cbor2.dumps(
        {"v": 1, "aid": pub(account), "did": pub(device), "name": name, "type": "desktop", "enrolled": 1}
    )
    return body, account.sign(body)


def advert(account, device, nonce_ts, *, account_id=None, bad_sig=False, fingerprint=None):
    body, sig = cert_envelope(account, device)
    msg = LABEL + pub(account) + struct.pack(">q", nonce_ts)
    membership = device.sign(msg)
    if bad_sig:
        membership = Ed25519PrivateKey.generate().sign(msg)
    obj = {
        "accountId": account_id or hashlib.sha256(pub(account)).hexdigest(),
        "cert": b64u(struct.pack(">I", len(body)) + body + sig),
        "membershipSig": b64u(membership),
        "nonceTs": nonce_ts,
        "enrollPort": 53319,
        "fingerprint": fingerprint or os.urandom(32).hex(),
        "protocol": "https",
    }
    return json.dumps(obj, separators=(",", ":")).encode()


def device_id(device):
    return hashlib.sha256(pub(device)).hexdigest()


GROUP = "224.0.0.167"


def announce(device_id, fingerprint):
    return json.dumps({"alias": "flood", "deviceType": "desktop", "fingerprint": fingerprint, "protocol": "https",
                       "port": 53317, "announce": True, "nearby": True,
                       "pelNearby": {"v": 1, "deviceId": device_id, "type": "desktop", "controlAddr": "10.0.0.5:9"}},
                      separators=(",", ":")).encode()


def flood(plan):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((plan["local"], 0))
    count, seconds = int(plan["count"]), float(plan["seconds"])
    start = time.monotonic()
    sent = 0
    while sent < count and time.monotonic() - start < seconds + 5:
        s.sendto(announce(os.urandom(32).hex(), os.urandom(32).hex()), (plan["to"], 53317))
        sent += 1
        ahead = start + sent * seconds / count - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    print(json.dumps({"sent": sent}))


def forge(plan):
    import select
    import threading

    sources = plan.get("sources") or [plan["local"]]
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("0.0.0.0", 53317))
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                  struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(plan["local"])))
    rx.settimeout(0.2)
    txs, servers = [], []
    for src in sources:
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.bind((src, 0))
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(plan["local"]))
        txs.append(tx)
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((src, 53318))
        srv.listen(16)
        servers.append(srv)
    end = time.monotonic() + float(plan["seconds"])
    counts = {"connections": 0}
    out = threading.Lock()

    def say(**fields):
        with out:
            print(json.dumps(fields), flush=True)

    def serve():
        held = {}  # connection -> (from, buffer)
        while time.monotonic() < end:
            ready, _, _ = select.select([*servers, *held], [], [], 0.2)
            for r in ready:
                if r in servers:
                    conn, addr = r.accept()
                    counts["connections"] += 1
                    if plan.get("record"):
                        held[conn] = [addr[0], b""]
                    else:
                        conn.close()
                    continue
                try:
                    data = r.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    r.close()
                    del held[r]
                    continue
                entry = held[r]
                entry[1] += data
                while b"\n" in entry[1]:
                    line, entry[1] = entry[1].split(b"\n", 1)
                    say(event="line", **{"from": entry[0]}, text=line.decode(errors="replace"))
        for conn in held:
            conn.close()

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    copied = None
    while copied is None and time.monotonic() < end:
        try:
            data, (src, _port) = rx.recvfrom(65536)
        except socket.timeout:
            continue
        if src == plan["victim"] and b'"pelNearby"' in data:
            copied = data
            if plan.get("say_heard"):
                say(event="heard")
    forged = 0
    while copied is not None and time.monotonic() < end:
        for tx in txs:
            tx.sendto(copied, (GROUP, 53317))
            forged += 1
        time.sleep(0.02)
    server.join(timeout=5)
    say(event="done", heard=copied is not None, forged=forged, connections=counts["connections"])


def main():
    if sys.argv[1] == "flood":
        return flood(json.loads(sys.argv[2]))
    if sys.argv[1] == "forge":
        return forge(json.loads(sys.argv[2]))
    plan = json.loads(sys.argv[1])
    account = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(plan["account_seed"]))
    foreign = Ed25519PrivateKey.generate()
    now = int(time.time() * 1000)
    good_dev = Ed25519PrivateKey.generate()
    good = advert(account, good_dev, now)
    kinds = {
        "valid": good,
        "forged": advert(account, Ed25519PrivateKey.generate(), now, bad_sig=True),
        "stale": advert(account, Ed25519PrivateKey.generate(), now - 10 * 60 * 1000),
        "replayed": good,
        "foreign": advert(foreign, Ed25519PrivateKey.generate(), now),
    }
    for step in plan["steps"]:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((step["from"], 0))
        s.sendto(kinds[step["kind"]], (plan["to"], 53317))
        s.close()
        time.sleep(0.3)
    print(json.dumps({"valid_device_id": device_id(good_dev)}))


if __name__ == "__main__":
    main()

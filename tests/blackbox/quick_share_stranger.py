"""A stranger on the segment that takes a quick-share window from the LAN
beacon alone: it hears the beacon's rendezvous token (UDP 53320), recovers
the six digits offline (HKDF over all 10^6 codes), first sends `wrong` wrong
codes spread over its `sources` addresses, then asks for the link with the
right code from the last address and sends the quick-send hello on the same
connection, signs the eph-sig and parks at the words. Keys are fresh
(python3-cryptography). Prints {"event": "code", "code": ..., "seconds": ...},
{"event": "wrong", "answered": n}, {"event": "parked"} (or {"event":
"refused", "why": ...}), then holds the connection until its standard input
closes or `hold_s` passes. With "retake", once its ceremony is ended (its
words turned down) it sends the hello again at once, from its next address
in turn and every 100 ms, for `retake_s` seconds or until one is taken again:
{"event": "retake-refused", "why": ...} for each one that is not (at most one
line per second), {"event": "parked"} for one that is.

    quick_share_stranger.py '{"target": "192.168.79.1", "sources": [...], "wrong": 24, "hold_s": 60}'
"""

import base64
import hashlib
import hmac
import json
import os
import select
import socket
import struct
import sys
import time
from urllib.parse import unquote

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

GROUP = "224.0.0.167"
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
INFO = b"pellun/quick-share-rendezvous/v2\x01"
ZERO_SALT = bytes(32)


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def unb64u(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def say(**fields):
    print(json.dumps(fields), flush=True)


def hear_token(local, timeout):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("0.0.0.0", 53320))
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton(GROUP),
                                                                           socket.inet_aton(local)))
    rx.settimeout(0.5)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            data, _ = rx.recvfrom(256)
        except socket.timeout:
            continue
        text = data.decode(errors="replace").strip()
        if len(text) == 16 and all(ch in "0123456789abcdef" for ch in text):
            return bytes.fromhex(text)
    return None


def recover_code(token):
    """The six digits whose HKDF-SHA256 token the beacon carries."""
    for n in range(1_000_000):
        code = b"%06d" % n
        prk = hmac.digest(ZERO_SALT, code, "sha256")
        if hmac.digest(prk, INFO, "sha256")[:8] == token:
            return code.decode()
    return None


def read_line(sock, deadline):
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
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


def send(sock, obj):
    sock.sendall((json.dumps(obj, separators=(",", ":")) + "\n").encode())


def ask(target, source, code, wait):
    sock = socket.create_connection((target, 53318), timeout=5, source_address=(source, 0))
    send(sock, {"type": "quick-code-req", "v": 1, "code": code})
    return sock, read_line(sock, time.monotonic() + wait)


def link_fields(link):
    query = link.split("?", 1)[1]
    out = {}
    for seg in query.split("&"):
        if "=" in seg:
            k, v = seg.split("=", 1)
            out[k] = unquote(v)
    return out


def take_window(sock, link):
    fields = link_fields(link)
    nonce = unb64u(fields["n"])
    device = Ed25519PrivateKey.generate()
    eph = X25519PrivateKey.generate()
    pairing_id = os.urandom(16).hex()
    tls = os.urandom(32)
    s_eph = b64u(eph.public_key().public_bytes(*RAW))
    proof = hmac.new(nonce, b"\0".join([b"pellun/quick-share-hello/v1", pairing_id.encode(), s_eph.encode(),
                                         b"quick-send"]), hashlib.sha256).digest()
    send(sock, {"type": "nearby-pair-hello", "v": 1, "pairingId": pairing_id, "sEphPub": s_eph,
                "sDevicePub": b64u(device.public_key().public_bytes(*RAW)), "sTlsCertFp": tls.hex(),
                "name": "stranger", "deviceType": "desktop", "mode": "quick-send", "quickProof": b64u(proof)})
    line = read_line(sock, time.monotonic() + 10)
    if line is None:
        return "no ack"
    ack = json.loads(line)
    if ack.get("type") != "nearby-pair-ack":
        return ack.get("type", "?")
    r_eph = unb64u(ack["rEphPub"])
    signed = b"pellun/nearby-eph-sig/v1" + bytes.fromhex(pairing_id) + unb64u(s_eph) + r_eph + \
        unb64u(ack["pairingNonce"]) + tls
    send(sock, {"type": "nearby-pair-eph-sig", "v": 1, "pairingId": pairing_id, "sEphSig": b64u(device.sign(signed))})
    return None


def main():
    plan = json.loads(sys.argv[1])
    sources = plan["sources"]
    started = time.monotonic()
    token = hear_token(sources[0], 15)
    if token is None:
        say(event="refused", why="no beacon heard")
        return
    code = recover_code(token)
    say(event="code", code=code, seconds=round(time.monotonic() - started, 2))
    answered = 0
    for i in range(plan.get("wrong", 0)):
        wrong = "%06d" % ((int(code) + 1 + i) % 1_000_000)
        sock, line = ask(plan["target"], sources[i % max(1, len(sources) - 1)], wrong, 0.3)
        answered += line is not None
        sock.close()
    say(event="wrong", answered=answered)
    sock, line = ask(plan["target"], sources[-1], code, 10)
    if line is None:
        say(event="refused", why="no offer")
        return
    offer = json.loads(line)
    why = take_window(sock, offer["payload"]) if offer.get("type") == "quick-code-offer" else offer.get("type")
    if why:
        say(event="refused", why=why)
        return
    say(event="parked")
    link = offer["payload"]
    end = time.monotonic() + plan["hold_s"]
    turn = 0
    while time.monotonic() < end:
        ready, _, _ = select.select([sys.stdin, sock], [], [], 0.5)
        if sys.stdin in ready and not sys.stdin.readline():
            break
        if sock not in ready or not plan.get("retake"):
            continue
        try:
            gone = not sock.recv(65536)
        except OSError:
            gone = True
        if not gone:
            continue  # the abort line; the close follows
        sock.close()
        # Turned down: take the window back at once, from every address in turn.
        until = min(end, time.monotonic() + plan.get("retake_s", 20))
        said = 0.0
        sock = None
        while time.monotonic() < until:
            turn += 1
            try:
                attempt = socket.create_connection((plan["target"], 53318), timeout=5,
                                                   source_address=(sources[turn % len(sources)], 0))
                why = take_window(attempt, link)
            except OSError as e:
                attempt, why = None, str(e)
            if why is None:
                sock = attempt
                say(event="parked")
                break
            if attempt is not None:
                attempt.close()
            if time.monotonic() - said >= 1:
                said = time.monotonic()
                say(event="retake-refused", why=why)
            ready, _, _ = select.select([sys.stdin], [], [], 0.1)
            if ready and not sys.stdin.readline():
                until = end = 0
        if sock is None:
            break
    if sock is not None:
        sock.close()
    while time.monotonic() < end:
        ready, _, _ = select.select([sys.stdin], [], [], 0.5)
        if ready and not sys.stdin.readline():
            break


if __name__ == "__main__":
    main()

"""Foreign programs around an enrollment offer, run inside a test namespace:
  enroll_peer.py beacons <seconds>     every datagram on UDP 53319 of the group, as text, one JSON list
  enroll_peer.py junk <addr> <line>    ("x*N" for N x) connects to <addr>:53319, writes the line, prints what came back
  enroll_peer.py silent <addr> <secs>  connects and writes nothing; prints how long until the offerer closed
  enroll_peer.py hold <seconds>        holds TCP 53319 on all interfaces
  enroll_peer.py join <qr>             a joiner written from the published formulas: prints its code and
                                       words, then what it found in the credential, one JSON line each"""

import json
import socket
import struct
import sys
import time

PORT = 53319

mode = sys.argv[1]
if mode == "beacons":
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", PORT))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton("224.0.0.167"), socket.inet_aton("0.0.0.0")))
    end = time.monotonic() + float(sys.argv[2])
    seen = []
    while (left := end - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            data, _ = sock.recvfrom(4096)
        except socket.timeout:
            break
        seen.append(data.decode("utf-8", "replace"))
    print(json.dumps(seen), flush=True)
elif mode in ("junk", "silent"):
    s = socket.create_connection((sys.argv[2], PORT), timeout=5)
    start = time.monotonic()
    if mode == "junk":
        line = sys.argv[3]
        # "x*N": N bytes of x, more than an argument list holds.
        if line.startswith("x*"):
            line = "x" * int(line[2:])
        s.sendall(line.encode() + b"\n")
    s.settimeout(float(sys.argv[3]) if mode == "silent" else 15)
    got = b""
    try:
        while chunk := s.recv(4096):
            got += chunk
    except socket.timeout:
        print(json.dumps({"closed": False, "reply": got.decode("utf-8", "replace")}), flush=True)
        sys.exit(0)
    print(json.dumps({"closed": True, "after": round(time.monotonic() - start, 1),
                      "reply": got.decode("utf-8", "replace")}), flush=True)
elif mode == "join":
    import hashlib
    import hmac

    import cbor2
    import mnemonic
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives import serialization as ser
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

    def raw(key):
        return key.public_key().public_bytes(ser.Encoding.Raw, ser.PublicFormat.Raw)

    def say(obj):
        print(json.dumps(obj), flush=True)

    _, rest = sys.argv[2].split("pn-enroll://v1/", 1)
    eid_hex, addr, eph_hex, dev_hex = rest.split("/")[:4]
    eid, o_eph, o_dev = bytes.fromhex(eid_hex), bytes.fromhex(eph_hex), bytes.fromhex(dev_hex)
    host, port = addr.rsplit(":", 1)
    okm = HKDF(hashes.SHA256(), 32, None, b"pellun/enroll-code/v1").derive(eid + o_eph)
    code_raw = okm[:4]
    j = X25519PrivateKey.generate()
    j_eph = raw(j)
    device = Ed25519PrivateKey.generate()
    device_pub = raw(device)
    shared = j.exchange(X25519PublicKey.from_public_bytes(o_eph))
    prk = hmac.new(eid, shared, hashlib.sha256).digest()
    k = HKDFExpand(hashes.SHA256(), 32, b"pellun/enroll/v1" + o_eph + j_eph).derive(prk)
    digest = int.from_bytes(hashlib.sha256(b"pellun/sas/v1" + o_eph + j_eph + code_raw).digest(), "big")
    words = [mnemonic.Mnemonic("english").wordlist[(digest >> (256 - 11 * (i + 1))) & 2047] for i in range(6)]
    say({"code": "%06d" % (int.from_bytes(code_raw, "big") % 1_000_000), "words": words})

    s = socket.create_connection((host, int(port)), timeout=30)
    f = s.makefile("rwb")

    def send(msg):
        f.write(json.dumps(msg, separators=(",", ":")).encode() + b"\n")
        f.flush()

    def recv():
        s.settimeout(120)
        return json.loads(f.readline())

    commit = hashlib.sha256(b"pellun/enroll-commit/v1" + code_raw + j_eph).digest()
    send({"type": "enroll-hello", "enrollId": eid_hex, "ephPub": j_eph.hex(), "devicePub": device_pub.hex(),
          "x25519Pub": raw(X25519PrivateKey.generate()).hex(), "name": "python joiner", "deviceType": "desktop",
          "codeCommit": commit.hex()})
    sas = recv()
    say({"offered": sas.get("sas")})
    if sas.get("sas") != words:
        send({"type": "enroll-confirm", "enrollId": eid_hex, "match": False, "codeReveal": ""})
        sys.exit(0)
    # The two fixed nonces every device shares.
    reveal_nonce, envelope_nonce = b"pn-enroll-cr".hex(), b"pn-enroll-ev".hex()
    reveal = ChaCha20Poly1305(k).encrypt(bytes.fromhex(reveal_nonce), code_raw, b"")
    send({"type": "enroll-confirm", "enrollId": eid_hex, "match": True, "codeReveal": reveal.hex()})
    cred_msg = recv()
    aad = b"pellun/enroll/v1" + eid + device_pub + o_dev + o_eph + j_eph
    plain = ChaCha20Poly1305(k).decrypt(bytes.fromhex(envelope_nonce), bytes.fromhex(cred_msg["envelope"]), aad)
    cred = cbor2.loads(plain)
    body = cbor2.loads(cred["cert"]["body"])
    Ed25519PublicKey.from_public_bytes(cred["aid"]).verify(cred["cert"]["sig"], cred["cert"]["body"])
    seed_pub = raw(Ed25519PrivateKey.from_private_bytes(cred["seed"]))
    send({"type": "enroll-ack", "enrollId": eid_hex, "ok": True, "selfCertBody": cred["cert"]["body"].hex(),
          "selfCertSig": cred["cert"]["sig"].hex()})
    say({"canonical": cbor2.dumps(cred) == plain, "keys": list(cred), "aid": cred["aid"].hex(),
         "seed_pub": seed_pub.hex(), "did_is_mine": body["did"] == device_pub, "name": body["name"],
         "roster": len(cred["roster"]), "profile": cred.get("profile", [])})
    time.sleep(1)
elif mode == "hold":
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Past a finished exchange's TIME_WAIT, as any program restarting on the port would.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", PORT))
    s.listen(1)
    print("held", flush=True)
    time.sleep(float(sys.argv[2]))

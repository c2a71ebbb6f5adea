"""Foreign programs around an enrollment offer, run inside a test namespace:
  enroll_peer.py beacons <seconds>     every datagram on UDP 53319 of the group, as text, one JSON list
  enroll_peer.py junk <addr> <line>    ("x*N" for N x) connects to <addr>:53319, writes the line, prints what came back
  enroll_peer.py silent <addr> <secs>  connects and writes nothing; prints how long until the offerer closed
  enroll_peer.py hold <seconds>        holds TCP 53319 on all interfaces
  enroll_peer.py join <qr>             a joiner written from the published formulas: prints its code and
                                       words, then what it found in the credential, one JSON line each
  enroll_peer.py silent-many <addr> <n> <secs> [<from>...]
                                       opens n connections at once (n from each <from> address when
                                       given) and writes nothing; prints, per connection, how long until
                                       the offerer closed it (null: never)
  enroll_peer.py stranger <pnctl> <own-addr> <code>
                                       a stranger's offer of its own ground to <code> (pnctl enroll-grind),
                                       announced every 2 s and served on TCP 53319 to one joiner as an
                                       offering device would, into an account of its own; prints its QR text,
                                       the words it sent, and every line the joiner sent after them
  enroll_peer.py reannounce <pnctl> <own-addr> <code> <enroll-id>
                                       the real offer's enroll id announced every second with a key ground
                                       to <code> (pnctl enroll-grind-key); prints its QR text, then
                                       {"dialled": addr} for each connection to TCP 53319 it holds"""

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
elif mode == "silent-many":
    import selectors

    n, secs = int(sys.argv[3]), float(sys.argv[4])
    sources = sys.argv[5:] or [None]
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    socks = []
    for i, src in enumerate(src for src in sources for _ in range(n)):
        c = socket.create_connection((sys.argv[2], PORT), timeout=5, source_address=(src, 0) if src else None)
        c.setblocking(False)
        sel.register(c, selectors.EVENT_READ, i)
        socks.append(c)
    n = len(socks)
    print(json.dumps({"open": n}), flush=True)
    closed = [None] * n
    while any(c is None for c in closed) and (left := start + secs - time.monotonic()) > 0:
        for key, _ in sel.select(timeout=left):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                closed[key.data] = round(time.monotonic() - start, 2)
                sel.unregister(key.fileobj)
    print(json.dumps({"closed": closed}), flush=True)
elif mode == "stranger":
    import hashlib
    import hmac
    import subprocess
    import threading

    import cbor2
    import mnemonic
    from cryptography.hazmat.primitives import serialization as ser
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

    def raw(key):
        return key.public_key().public_bytes(ser.Encoding.Raw, ser.PublicFormat.Raw)

    def say(obj):
        print(json.dumps(obj), flush=True)

    pnctl, own, code = sys.argv[2], sys.argv[3], sys.argv[4]
    eph = X25519PrivateKey.generate()
    o_eph = raw(eph)
    device = Ed25519PrivateKey.generate()
    account = Ed25519PrivateKey.generate()
    ground = json.loads(subprocess.run([pnctl, "enroll-grind", code, o_eph.hex()], capture_output=True, text=True,
                                       check=True, timeout=120).stdout)
    eid_hex = ground["enrollId"]
    eid = bytes.fromhex(eid_hex)
    okm = HKDF(hashes.SHA256(), 32, None, b"pellun/enroll-code/v1").derive(eid + o_eph)
    code_raw = okm[:4]
    assert "%06d" % (int.from_bytes(code_raw, "big") % 1_000_000) == code
    qr = f"pn-enroll://v1/{eid_hex}/{own}:{PORT}/{o_eph.hex()}/{raw(device).hex()}"
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((own, PORT))
    listener.listen(4)
    beacon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    beacon.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    beacon.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
    beacon.bind((own, PORT))
    done = threading.Event()

    def announce():
        while not done.is_set():
            beacon.sendto(qr.encode(), ("224.0.0.167", PORT))
            done.wait(2)

    threading.Thread(target=announce, daemon=True).start()
    say({"qr": qr})
    conn, _ = listener.accept()
    conn.settimeout(120)
    f = conn.makefile("rwb")

    def send(msg):
        f.write(json.dumps(msg, separators=(",", ":")).encode() + b"\n")
        f.flush()

    def recv():
        line = f.readline()
        return json.loads(line) if line else None

    hello = recv()
    j_eph = bytes.fromhex(hello["ephPub"])
    shared = eph.exchange(X25519PublicKey.from_public_bytes(j_eph))
    k = HKDFExpand(hashes.SHA256(), 32, b"pellun/enroll/v1" + o_eph + j_eph).derive(
        hmac.new(eid, shared, hashlib.sha256).digest())
    digest = int.from_bytes(hashlib.sha256(b"pellun/sas/v1" + o_eph + j_eph + code_raw).digest(), "big")
    words = [mnemonic.Mnemonic("english").wordlist[(digest >> (256 - 11 * (i + 1))) & 2047] for i in range(6)]
    send({"type": "enroll-sas", "enrollId": eid_hex, "sas": words})
    say({"sent": words})
    try:
        while (msg := recv()) is not None:
            say({"got": msg})
            if msg.get("type") == "enroll-confirm" and msg.get("match"):
                # Its own account's credential: what the joiner joins when it reveals the code here.
                body = cbor2.dumps({"v": 1, "aid": raw(account), "did": bytes.fromhex(hello["devicePub"]),
                                    "name": hello["name"][:63], "type": hello["deviceType"],
                                    "enrolled": int(time.time() * 1000)})
                cred = cbor2.dumps({"aid": raw(account), "cert": {"sig": account.sign(body), "body": body},
                                    "seed": account.private_bytes(ser.Encoding.Raw, ser.PrivateFormat.Raw,
                                                                  ser.NoEncryption()),
                                    "roster": []})
                aad = b"pellun/enroll/v1" + eid + bytes.fromhex(hello["devicePub"]) + raw(device) + o_eph + j_eph
                sealed = ChaCha20Poly1305(k).encrypt(b"pn-enroll-ev", cred, aad)
                send({"type": "enroll-credential", "enrollId": eid_hex, "envelope": sealed.hex()})
    except (OSError, ValueError):
        pass
    done.set()
    say({"closed": True})
elif mode == "reannounce":
    import secrets
    import subprocess
    import threading

    pnctl, own, code, eid_hex = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    ground = json.loads(subprocess.run([pnctl, "enroll-grind-key", code, eid_hex], capture_output=True, text=True,
                                       check=True, timeout=120).stdout)
    assert ground["enrollId"] == eid_hex
    qr = f"pn-enroll://v1/{eid_hex}/{own}:{PORT}/{ground['ephPub']}/{secrets.token_hex(32)}"
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((own, PORT))
    listener.listen(4)
    beacon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    beacon.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    beacon.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
    beacon.bind((own, PORT))

    def announce():
        while True:
            beacon.sendto(qr.encode(), ("224.0.0.167", PORT))
            time.sleep(1)

    threading.Thread(target=announce, daemon=True).start()
    print(json.dumps({"qr": qr}), flush=True)
    while True:
        conn, peer = listener.accept()
        print(json.dumps({"dialled": peer[0]}), flush=True)
        conn.close()
elif mode == "hold":
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Past a finished exchange's TIME_WAIT, as any program restarting on the port would.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", PORT))
    s.listen(1)
    print("held", flush=True)
    time.sleep(float(sys.argv[2]))

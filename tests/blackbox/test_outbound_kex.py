"""The certificate key exchange's initiator (pnctl) against an independent
responder written here with python3-cryptography, over loopback TCP: the
session key both derive, the probe that follows, and the cert-link and
nearby transfer keys, each recomputed from the logged vectors."""

import hashlib
import hmac
import json
import os
import socket
import subprocess
import threading

import cbor2

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

from seal_peer import Device, b64url, bind, check_hello, raw, unb64url

TIMEOUT = 20


def device_key_session_key(shared, sid, device_a, device_b):
    da, db = sorted([hashlib.sha256(device_a).digest(), hashlib.sha256(device_b).digest()])
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=sid, info=b"pellun/session/v1" + da + db).derive(shared)


def mac(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def respond(server, me, initiator_account_pub, skip_hellos, record):
    """One responder run: skips `skip_hellos` hellos (the initiator repeats
    them), answers with a leading seal-salt and the ack, then the probe."""
    conn, _ = server.accept()
    conn.settimeout(TIMEOUT)
    reader = conn.makefile("rb")

    def send(obj):
        conn.sendall(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def recv():
        line = reader.readline(1 << 20)
        assert line.endswith(b"\n")
        return json.loads(line)

    hellos = [recv() for _ in range(skip_hellos + 1)]
    assert all(h == hellos[0] for h in hellos)
    hello = hellos[0]
    assert hello["type"] == "session-hello" and hello["kex"] is True
    record["hello"] = hello
    peer_did, peer_eph = check_hello(hello, initiator_account_pub)
    sid = bytes.fromhex(hello["sessionId"])
    eph = x25519.X25519PrivateKey.generate()
    eph_pub = raw(eph.public_key())
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(peer_eph))
    record["vectors"] = {"shared": shared.hex(), "sid": sid.hex(), "initiator_device": peer_did.hex(),
                         "responder_device": me.device_pub.hex()}
    send({"type": "seal-salt", "salt": b64url(os.urandom(16)), "fresh": 1})
    send({"type": "session-ack", "sessionId": hello["sessionId"], "deviceCert": me.envelope, "ephPub": b64url(eph_pub),
          "accept": True, "tlsCertFp": me.tls_fp.hex(), "ephSig": b64url(me.device.sign(bind(sid, eph_pub, me.tls_fp)))})
    key = device_key_session_key(shared, sid, peer_did, me.device_pub)
    proof = recv()
    assert proof["type"] == "probe-proof" and proof["sessionId"] == sid.hex()
    pk = HKDFExpand(algorithm=hashes.SHA256(), length=32, info=b"pellun/probe/v1").derive(key)
    nonce = bytes.fromhex(proof["nonce"])
    record["proof_ok"] = proof["proof"] == mac(pk, b"probe" + nonce).hex()
    send({"type": "probe-ack", "sessionId": proof["sessionId"], "ok": record["proof_ok"],
          "ackProof": mac(pk, b"pellun/probe-ack/v1" + sid + nonce).hex()})
    conn.close()


def run_exchange(pnctl_path, skip_hellos=0, friend=False):
    ours = Device("pnctl-side")
    # A friend's device signs with its own account; a sibling with ours.
    python = Device("python-responder") if friend else _sibling_of(ours, "python-responder")
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    record = {}
    t = threading.Thread(target=respond, args=(server, python, ours.account_pub, skip_hellos, record))
    t.start()
    sid = os.urandom(16)
    args = [pnctl_path, "cert-kex-initiate", str(server.getsockname()[1]), ours.account_seed.hex(), ours.device_seed.hex(),
            ours.tls_fp.hex(), sid.hex()] + ([python.account_pub.hex()] if friend else [])
    proc = subprocess.run(args, capture_output=True, timeout=60)
    t.join(TIMEOUT)
    server.close()
    assert proc.returncode == 0, proc.stderr.decode()
    return json.loads(proc.stdout), record, ours, python, sid


def _sibling_of(device, name):
    """A device of `device`'s account."""
    sib = Device(name)
    sib.account_seed, sib.account, sib.account_pub = device.account_seed, device.account, device.account_pub
    body = cbor2.dumps({"v": 1, "aid": sib.account_pub, "did": sib.device_pub, "name": name, "type": "desktop",
                        "enrolled": 0})
    sib.envelope = b64url(len(body).to_bytes(4, "big") + body + sib.account.sign(body))
    return sib


def test_session_key_and_probe_against_an_independent_responder(pnctl_path):
    out, record, ours, python, sid = run_exchange(pnctl_path)
    v = record["vectors"]
    # Recomputed from the logged vectors alone.
    expected = device_key_session_key(bytes.fromhex(v["shared"]), bytes.fromhex(v["sid"]),
                                      bytes.fromhex(v["initiator_device"]), bytes.fromhex(v["responder_device"]))
    assert out["session_key"] == expected.hex()
    assert out["session_id"] == sid.hex()
    assert out["probe"] == "passed" and record["proof_ok"]
    assert out["peer_device_id"] == hashlib.sha256(python.device_pub).hexdigest()
    assert out["peer_name"] == "python-responder"
    assert out["peer_tls_cert_fp"] == python.tls_fp.hex()
    assert record["hello"]["tier"] == "same-account"
    assert v["initiator_device"] == ours.device_pub.hex()


def test_a_repeated_hello_and_the_friend_lane(pnctl_path):
    out, record, _, python, _ = run_exchange(pnctl_path, skip_hellos=1, friend=True)
    assert record["hello"]["tier"] == "friend"
    v = record["vectors"]
    expected = device_key_session_key(bytes.fromhex(v["shared"]), bytes.fromhex(v["sid"]),
                                      bytes.fromhex(v["initiator_device"]), bytes.fromhex(v["responder_device"]))
    assert out["session_key"] == expected.hex()


def test_transfer_keys(pnctl_json):
    own, peer, sid, secret, context = os.urandom(32), os.urandom(32), os.urandom(16), os.urandom(32), os.urandom(32)
    got = pnctl_json("outbound-keys", own.hex(), peer.hex(), sid.hex(), secret.hex(), context.hex())
    a, b = sorted([hashlib.sha256(own).digest(), hashlib.sha256(peer).digest()])
    cert_link = HKDF(algorithm=hashes.SHA256(), length=32, salt=sid, info=b"pellun/cert-link-transfer/v1" + a + b).derive(secret)
    nearby = HKDF(algorithm=hashes.SHA256(), length=32, salt=sid, info=b"pellun/nearby-transfer/v1" + context).derive(secret)
    assert got == {"cert_link_key": cert_link.hex(), "nearby_transfer_key": nearby.hex()}
    # Either side computes the same cert-link key.
    swapped = pnctl_json("outbound-keys", peer.hex(), own.hex(), sid.hex(), secret.hex(), context.hex())
    assert swapped["cert_link_key"] == got["cert_link_key"]

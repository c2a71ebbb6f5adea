"""The nearby receiver driven black-box over loopback TCP by a scripted
sender of this account: the session-ack's binding, the key-possession probe,
a progress answer and the replay refusal, all checked with
python3-cryptography from the formats alone."""

import hashlib
import hmac
import json
import os
import socket
import subprocess

import cbor2
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

from identity_files import device_env
from seal_peer import b64url, bind, raw, unb64url

ACCOUNT_SEED = bytes(range(32))


class OwnDevice:
    """Another device of the receiver's account."""

    def __init__(self):
        self.account = ed25519.Ed25519PrivateKey.from_private_bytes(ACCOUNT_SEED)
        self.account_pub = raw(self.account.public_key())
        self.device = ed25519.Ed25519PrivateKey.generate()
        self.device_pub = raw(self.device.public_key())
        self.tls_fp = os.urandom(32)
        body = cbor2.dumps(
            {"v": 1, "aid": self.account_pub, "did": self.device_pub, "name": "py", "type": "desktop", "enrolled": 0}
        )
        self.envelope = b64url(len(body).to_bytes(4, "big") + body + self.account.sign(body))

    def hello(self, sid):
        eph = x25519.X25519PrivateKey.generate()
        eph_pub = raw(eph.public_key())
        line = {
            "type": "session-hello",
            "sessionId": sid.hex(),
            "deviceCert": self.envelope,
            "ephPub": b64url(eph_pub),
            "tlsCertFp": self.tls_fp.hex(),
            "ephSig": b64url(self.device.sign(bind(sid, eph_pub, self.tls_fp))),
        }
        return eph, line


class Lines:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""

    def send(self, obj):
        self.sock.sendall(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def recv(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)


def session_key(shared, sid, key_a, key_b):
    da, db = sorted([hashlib.sha256(key_a).digest(), hashlib.sha256(key_b).digest()])
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=sid, info=b"pellun/session/v1" + da + db).derive(shared)


def start_receiver(pnctl, pnctl_path, tmp_path):
    env = device_env(tmp_path)
    data = tmp_path / "data"
    pnctl("identity-create", str(data), ACCOUNT_SEED.hex(), "receiver", "desktop", env=env)
    full = dict(os.environ)
    full.update(env)
    proc = subprocess.Popen(
        [pnctl_path, "recv-run", str(data), "--bind", "127.0.0.1", "--data-port", "0", "--control-port", "0"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=full,
    )
    started = json.loads(proc.stdout.readline())
    assert started["event"] == "started", started
    return proc, started


def test_an_own_device_is_admitted_probed_and_answered_and_a_replay_is_refused(pnctl, pnctl_path, tmp_path):
    proc, started = start_receiver(pnctl, pnctl_path, tmp_path)
    try:
        assert started["second_start"] == "nearby receiver already running"
        me = OwnDevice()
        sid = os.urandom(16)
        eph, hello = me.hello(sid)
        wire = Lines(started["control_port"])
        wire.send(hello)
        ack = wire.recv()
        assert ack["type"] == "session-ack" and ack["accept"] is True and ack["sessionId"] == sid.hex()
        assert "reject" not in ack
        # The receiver's certificate is of this account; its binding verifies under its device key.
        env = unb64url(ack["deviceCert"])
        n = int.from_bytes(env[:4], "big")
        body, sig = env[4 : 4 + n], env[4 + n :]
        me.account.public_key().verify(sig, body)
        cert = cbor2.loads(body)
        assert cert["aid"] == me.account_pub
        their_eph = unb64url(ack["ephPub"])
        ed25519.Ed25519PublicKey.from_public_bytes(cert["did"]).verify(
            unb64url(ack["ephSig"]), bind(sid, their_eph, bytes.fromhex(ack["tlsCertFp"]))
        )
        # The session key binds the two device public keys.
        shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(their_eph))
        key = session_key(shared, sid, me.device_pub, cert["did"])
        probe_key = HKDFExpand(algorithm=hashes.SHA256(), length=32, info=b"pellun/probe/v1").derive(key)
        nonce = os.urandom(16)
        proof = hmac.new(probe_key, b"probe" + nonce, hashlib.sha256).hexdigest()
        wire.send({"type": "probe-proof", "sessionId": sid.hex(), "nonce": nonce.hex(), "proof": proof})
        answer = wire.recv()
        assert answer["type"] == "probe-ack" and answer["ok"] is True
        assert answer["ackProof"] == hmac.new(probe_key, b"pellun/probe-ack/v1" + sid + nonce, hashlib.sha256).hexdigest()
        # A wrong proof is answered, not obeyed.
        wire.send({"type": "probe-proof", "sessionId": sid.hex(), "nonce": nonce.hex(), "proof": "00" * 32})
        assert wire.recv() == {"type": "probe-ack", "sessionId": sid.hex(), "ok": False, "ackProof": ""}
        file_id = os.urandom(16).hex()
        wire.send({"type": "progress-query", "sessionId": sid.hex(), "fileId": file_id})
        progress = wire.recv()
        assert progress["type"] == "progress" and progress["fileId"] == file_id
        assert [progress["committedOffset"], progress["committedSealedOffset"], progress["committedBlockIndex"]] == [0, 0, 0]

        # The very same hello again, within 300 s: refused without an answer.
        replay = Lines(started["control_port"])
        replay.send(hello)
        assert replay.recv() is None
        # A fresh hello of the device under the same id (its own ephemeral
        # key, signed) is its retry of the session, and is answered.
        _, again = me.hello(sid)
        retry = Lines(started["control_port"])
        retry.send(again)
        answered = retry.recv()
        assert answered["type"] == "session-ack" and answered["accept"] is True, answered
        retry.send(hello)  # and its hello is not taken twice

        # A certificate of another account gets a refusal acknowledgement.
        stranger = OwnDevice()
        stranger.account = ed25519.Ed25519PrivateKey.generate()
        stranger.account_pub = raw(stranger.account.public_key())
        body = cbor2.dumps(
            {"v": 1, "aid": stranger.account_pub, "did": stranger.device_pub, "name": "x", "type": "desktop", "enrolled": 0}
        )
        stranger.envelope = b64url(len(body).to_bytes(4, "big") + body + stranger.account.sign(body))
        other_sid = os.urandom(16)
        _, foreign = stranger.hello(other_sid)
        refused = Lines(started["control_port"])
        refused.send(foreign)
        assert refused.recv() == {
            "type": "session-ack",
            "sessionId": other_sid.hex(),
            "deviceCert": "",
            "ephPub": "",
            "accept": False,
            "tlsCertFp": "",
            "ephSig": "",
        }

        # The sender cancels: the receiver reports it and the session ends.
        wire.send({"type": "cancel", "sessionId": sid.hex(), "reason": "user"})
        event = json.loads(proc.stdout.readline())
        assert event == {"event": "cancelled", "session_id": sid.hex(), "by_peer": True}
    finally:
        proc.stdin.close()
        proc.wait(timeout=20)

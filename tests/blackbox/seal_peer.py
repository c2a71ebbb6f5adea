"""An independent peer of the control seal: frames, keys and the session
hello, written from the formats alone with python3-cryptography and cbor2."""

import base64
import hashlib
import json
import os

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    assert "=" not in text
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def raw(public_key):
    return public_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def frame_key(secret, context=b""):
    return HKDFExpand(algorithm=hashes.SHA256(), length=32, info=b"pellun/control-seal/v1" + context).derive(secret)


def seal(key, direction, counter, plaintext):
    header = b"PS" + bytes([1, direction]) + counter.to_bytes(8, "big")
    nonce = bytes([direction, 0, 0, 0]) + counter.to_bytes(8, "big")
    return header + ChaCha20Poly1305(key).encrypt(nonce, plaintext, header)


def open_frame(key, frame):
    header = frame[:12]
    assert header[:3] == b"PS\x01"
    nonce = bytes([header[3], 0, 0, 0]) + header[4:12]
    return header[3], int.from_bytes(header[4:12], "big"), ChaCha20Poly1305(key).decrypt(nonce, frame[12:], header)


def carrier(frame):
    return json.dumps({"type": "sealed", "frame": b64url(frame)}, separators=(",", ":"))


def session_key(shared, session_id, eph_a, eph_b):
    da, db = sorted([hashlib.sha256(eph_a).digest(), hashlib.sha256(eph_b).digest()])
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=session_id, info=b"pellun/session/v1" + da + db).derive(shared)


def bind(session_id, eph_pub, tls_fp):
    return b"pellun/session-bind/v1" + session_id + eph_pub + tls_fp


class Device:
    """An account, a device certified by it and a TLS fingerprint."""

    def __init__(self, name="python"):
        self.account_seed = os.urandom(32)
        self.device_seed = os.urandom(32)
        self.account = ed25519.Ed25519PrivateKey.from_private_bytes(self.account_seed)
        self.device = ed25519.Ed25519PrivateKey.from_private_bytes(self.device_seed)
        self.account_pub = raw(self.account.public_key())
        self.device_pub = raw(self.device.public_key())
        self.tls_fp = hashlib.sha256(b"tls certificate of " + name.encode()).digest()
        body = cbor2.dumps(
            {"v": 1, "aid": self.account_pub, "did": self.device_pub, "name": name, "type": "desktop", "enrolled": 0}
        )
        sig = self.account.sign(body)
        self.envelope = b64url(len(body).to_bytes(4, "big") + body + sig)

    def hello_members(self, session_id):
        eph = x25519.X25519PrivateKey.generate()
        eph_pub = raw(eph.public_key())
        members = {
            "sessionId": session_id.hex(),
            "deviceCert": self.envelope,
            "ephPub": b64url(eph_pub),
            "tlsCertFp": self.tls_fp.hex(),
            "ephSig": b64url(self.device.sign(bind(session_id, eph_pub, self.tls_fp))),
        }
        return eph, members


def check_hello(members, account_pub):
    """The peer's certificate and binding, checked; its device and ephemeral keys."""
    env = unb64url(members["deviceCert"])
    length = int.from_bytes(env[:4], "big")
    assert len(env) == length + 68
    body, sig = env[4 : 4 + length], env[4 + length :]
    ed25519.Ed25519PublicKey.from_public_bytes(account_pub).verify(sig, body)
    cert = cbor2.loads(body)
    assert cert["v"] == 1 and cert["aid"] == account_pub
    eph_pub = unb64url(members["ephPub"])
    sid = bytes.fromhex(members["sessionId"])
    tls_fp = bytes.fromhex(members["tlsCertFp"])
    ed25519.Ed25519PublicKey.from_public_bytes(cert["did"]).verify(unb64url(members["ephSig"]), bind(sid, eph_pub, tls_fp))
    return cert["did"], eph_pub

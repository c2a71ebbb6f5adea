"""Transfer-offer sealing against python3-cryptography: this file maps the
account's Ed25519 key to Curve25519 itself (RFC 7748's birational map),
seals an OfferPlaintext for pnctl to open, and opens what pnctl seals."""
import hashlib
import json
import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = b"pellun/transfer-offer/v1"
P = 2**255 - 19
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw

PLAIN = {
    "files": [{"name": "report.pdf", "size": 1234}, {"name": "é\"\n", "size": 0}],
    "sender_device_id": "ab" * 32,
    "session_hint": "0f" * 16,
    "target_device": "cd" * 32,
    "group": {"id": "0123456789abcdef", "name": "team"},
}


def account():
    seed = os.urandom(32)
    pub = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(*RAW)
    return seed, pub


def edwards_to_montgomery(pub):
    y = int.from_bytes(pub, "little") & ((1 << 255) - 1)
    u = (1 + y) * pow((1 - y) % P, P - 2, P) % P
    return u.to_bytes(32, "little")


def key_and_aad(shared, eph, recipient):
    info = LABEL + eph + recipient
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(shared)
    return key, LABEL + recipient


def py_seal(pub, plaintext):
    recipient = edwards_to_montgomery(pub)
    e = X25519PrivateKey.generate()
    eph = e.public_key().public_bytes(*RAW)
    shared = e.exchange(X25519PublicKey.from_public_bytes(recipient))
    key, aad = key_and_aad(shared, eph, recipient)
    return eph + ChaCha20Poly1305(key).encrypt(b"\0" * 12, plaintext, aad)


def py_open(seed, blob):
    x = X25519PrivateKey.from_private_bytes(hashlib.sha512(seed).digest()[:32])
    recipient = x.public_key().public_bytes(*RAW)
    eph = blob[:32]
    shared = x.exchange(X25519PublicKey.from_public_bytes(eph))
    key, aad = key_and_aad(shared, eph, recipient)
    return ChaCha20Poly1305(key).decrypt(b"\0" * 12, blob[32:], aad)


def compact(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


def test_python_seals_and_the_core_opens(pnctl):
    seed, pub = account()
    blob = py_seal(pub, compact(PLAIN))
    out = pnctl("offer-open", seed.hex(), blob.hex()).stdout.decode().strip()
    assert json.loads(out) == PLAIN
    # The core writes the members in their order, compact.
    assert out.encode() == compact(PLAIN)


def test_the_core_seals_and_python_opens(pnctl):
    seed, pub = account()
    text = compact(PLAIN)
    blob = bytes.fromhex(pnctl("offer-seal", pub.hex(), input=text).stdout.decode().strip())
    assert len(blob) == 32 + len(text) + 16
    assert py_open(seed, blob) == text
    other_seed, _ = account()
    assert pnctl("offer-open", other_seed.hex(), blob.hex(), check=False).returncode == 1


def test_short_and_tampered_blobs_are_refused_with_their_texts(pnctl):
    seed, pub = account()
    blob = bytearray(py_seal(pub, compact(PLAIN)))
    short = pnctl("offer-open", seed.hex(), bytes(blob[:47]).hex(), check=False)
    assert short.returncode == 1
    assert short.stderr.decode().strip() == "account-sealed blob too short"
    blob[40] ^= 0x01
    flipped = pnctl("offer-open", seed.hex(), bytes(blob).hex(), check=False)
    assert flipped.returncode == 1
    assert flipped.stderr.decode().strip() == "AEAD open failed"


def test_a_plaintext_without_a_session_hint_opens_but_does_not_read(pnctl):
    seed, pub = account()
    doc = {k: v for k, v in PLAIN.items() if k != "session_hint"}
    bad = pnctl("offer-open", seed.hex(), py_seal(pub, compact(doc)).hex(), check=False)
    assert bad.returncode == 1
    assert bad.stderr.decode().startswith("offer decode: missing field `session_hint`")

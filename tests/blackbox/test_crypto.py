"""AEAD, Ed25519 and X25519 against python3-cryptography."""

import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def out(pnctl, *args):
    return pnctl(*args).stdout.decode().strip()


def test_chacha20poly1305_both_ways(pnctl):
    for n in (0, 1, 15, 16, 17, 1000):
        key, nonce, aad, plain = os.urandom(32), os.urandom(12), os.urandom(n % 7), os.urandom(n)
        sealed = out(pnctl, "aead-seal", key.hex(), nonce.hex(), aad.hex(), plain.hex())
        assert sealed == ChaCha20Poly1305(key).encrypt(nonce, plain, aad).hex()
        theirs = ChaCha20Poly1305(key).encrypt(nonce, plain, aad)
        assert out(pnctl, "aead-open", key.hex(), nonce.hex(), aad.hex(), theirs.hex()) == plain.hex()
        forged = bytearray(theirs)
        forged[-1] ^= 1
        assert pnctl("aead-open", key.hex(), nonce.hex(), aad.hex(), bytes(forged).hex(), check=False).returncode == 1


def test_ed25519_sign_and_strict_verify(pnctl):
    for n in (0, 1, 64, 1000):
        seed, msg = os.urandom(32), os.urandom(n)
        sk = Ed25519PrivateKey.from_private_bytes(seed)
        pub = sk.public_key().public_bytes(*RAW)
        assert out(pnctl, "ed25519-public", seed.hex()) == pub.hex()
        sig = out(pnctl, "ed25519-sign", seed.hex(), msg.hex())
        assert sig == sk.sign(msg).hex()
        verify = lambda p, m, s: pnctl.__call__("ed25519-verify", p, m, s).stdout  # noqa: E731
        assert b'"valid":true' in verify(pub.hex(), msg.hex(), sig)
        assert b'"valid":false' in verify(pub.hex(), (msg + b"x").hex(), sig)
    # The identity point with R = identity and S = 0 passes a lax check for any message.
    identity = "01" + "00" * 31
    assert b'"valid":false' in pnctl("ed25519-verify", identity, "abcd", identity + "00" * 32).stdout


def test_x25519_agreement(pnctl):
    a, b = os.urandom(32), os.urandom(32)
    pa = X25519PrivateKey.from_private_bytes(a).public_key().public_bytes(*RAW)
    pb = X25519PrivateKey.from_private_bytes(b).public_key().public_bytes(*RAW)
    assert out(pnctl, "x25519", a.hex()) == pa.hex()
    shared = X25519PrivateKey.from_private_bytes(a).exchange(X25519PublicKey.from_public_bytes(pb))
    assert out(pnctl, "x25519", a.hex(), pb.hex()) == shared.hex()
    assert out(pnctl, "x25519", b.hex(), pa.hex()) == shared.hex()
    assert pnctl("x25519", a.hex(), "00" * 32, check=False).returncode == 1

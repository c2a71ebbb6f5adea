"""The nearby announce's recognition tokens and the session-hello check,
against independent computations: python3-cryptography for X25519, HKDF,
ChaCha20-Poly1305 and Ed25519, plain integer arithmetic for the Edwards to
Montgomery map."""

import hashlib
import os

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

P = 2**255 - 19
D = (-121665 * pow(121666, P - 2, P)) % P


def ed_pub(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def montgomery(pub):
    y = int.from_bytes(pub, "little") & (2**255 - 1)
    return ((1 + y) * pow((1 - y) % P, P - 2, P) % P).to_bytes(32, "little")


def pair_key(seed, friend_pub):
    scalar = hashlib.sha512(seed).digest()[:32]
    return X25519PrivateKey.from_private_bytes(scalar).exchange(X25519PublicKey.from_public_bytes(montgomery(friend_pub)))


def hkdf(ikm, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=None, info=info).derive(ikm)


def be(epoch):
    return epoch.to_bytes(8, "big")


@pytest.mark.parametrize("epoch", [0, 5_833_333, 2**40 + 7])
def test_friend_and_sibling_tokens_match_an_independent_computation(pnctl_json, epoch):
    seed_a, seed_b, salt = os.urandom(32), os.urandom(32), os.urandom(32)
    pub_a, pub_b = ed_pub(seed_a), ed_pub(seed_b)
    device_id = hashlib.sha256(os.urandom(32)).hexdigest()
    out = pnctl_json("beacon-tokens", seed_a.hex(), pub_b.hex(), device_id, str(epoch), salt.hex())
    other = pnctl_json("beacon-tokens", seed_b.hex(), pub_a.hex(), device_id, str(epoch), salt.hex())

    key = pair_key(seed_a, pub_b)
    assert out["pairKey"] == key.hex() == other["pairKey"]  # both friends derive one key
    assert out["friendTag"] == hkdf(key, b"pellun/friend-advert/v1" + pub_a + be(epoch), 8).hex()
    assert out["darkFriendTag"] == hkdf(
        key, b"pellun/friend-advert-dark/v1" + pub_a + be(epoch) + device_id.encode(), 8).hex()
    assert out["darkAlias"] == hashlib.sha256(b"pellun/friend-advert-dark/alias/v1" + salt + be(epoch)).hexdigest()

    sibling_key = hkdf(seed_a, b"pellun/sibling-advert-dark/v1", 32)
    assert out["siblingKey"] == sibling_key.hex()
    token = bytes.fromhex(out["siblingBeacon"])
    assert len(token) == 60
    aad = b"pellun/sibling-advert-dark/v1" + be(epoch)
    assert ChaCha20Poly1305(sibling_key).decrypt(token[:12], token[12:], aad).hex() == device_id

    # A beacon sealed here opens there, only under its own epoch and account.
    nonce = os.urandom(12)
    ours = (nonce + ChaCha20Poly1305(sibling_key).encrypt(nonce, bytes.fromhex(device_id), aad)).hex()
    assert pnctl_json("sibling-open", seed_a.hex(), ours, str(epoch)) == device_id
    assert pnctl_json("sibling-open", seed_a.hex(), ours, str(epoch + 1)) is None
    assert pnctl_json("sibling-open", seed_b.hex(), ours, str(epoch)) is None
    assert pnctl_json("sibling-open", seed_a.hex(), ours[:-2], str(epoch)) is None


def not_a_point():
    """A y whose x^2 has no square root: no curve point encodes to it."""
    for y in range(2, 1000):
        x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
        if x2 and pow(x2, (P - 1) // 2, P) == P - 1:
            return y.to_bytes(32, "little")
    raise AssertionError("no candidate")


def test_session_hello_signature_check_against_ed25519(pnctl):
    key = Ed25519PrivateKey.generate()
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    sid, eph, fp = os.urandom(16), os.urandom(32), os.urandom(32)
    sig = key.sign(b"pellun/session-bind/v1" + sid + eph + fp)
    other = os.urandom(32)
    cases = [
        ("the signed binding", pub, sid, eph, fp, sig, None),
        ("another session id", pub, os.urandom(16), eph, fp, sig, "session-hello eph_sig verification failed"),
        ("another ephemeral key", pub, sid, other, fp, sig, "session-hello eph_sig verification failed"),
        ("another fingerprint", pub, sid, eph, other, sig, "session-hello eph_sig verification failed"),
        ("another signer", ed_pub(os.urandom(32)), sid, eph, fp, sig, "session-hello eph_sig verification failed"),
        ("a key off the curve", not_a_point(), sid, eph, fp, sig, "device pubkey not a valid point"),
    ]
    for name, k, s, e, f, g, error in cases:
        proc = pnctl("session-hello-check", k.hex(), s.hex(), e.hex(), f.hex(), g.hex(), check=False)
        if error is None:
            assert proc.returncode == 0, (name, proc.stderr)
        else:
            assert proc.returncode == 1 and error.encode() in proc.stderr, (name, proc.stderr)

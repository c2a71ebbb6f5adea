"""The key-possession probe's texts, against an independent computation."""

import hashlib
import hmac
import os

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand


def probe_key(session_key):
    return HKDFExpand(algorithm=hashes.SHA256(), length=32, info=b"pellun/probe/v1").derive(session_key)


def mac(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def test_prover_values(pnctl_json):
    key, sid, nonce = os.urandom(32), os.urandom(16), os.urandom(16)
    got = pnctl_json("probe-proof", key.hex(), sid.hex(), nonce.hex())
    pk = probe_key(key)
    assert got["probe_key"] == pk.hex()
    assert got["proof"] == mac(pk, b"probe" + nonce).hex()
    assert got["ack_proof"] == mac(pk, b"pellun/probe-ack/v1" + sid + nonce).hex()


def test_answerer(pnctl_json):
    key, sid, nonce = os.urandom(32), os.urandom(16), os.urandom(16)
    pk = probe_key(key)
    proof = mac(pk, b"probe" + nonce).hex()
    ack = mac(pk, b"pellun/probe-ack/v1" + sid + nonce).hex()
    assert pnctl_json("probe-answer", key.hex(), sid.hex(), nonce.hex(), proof) == {"ok": True, "ackProof": ack}
    # Upper-case proof text, another key, a bad nonce: refused with an empty ack.
    for k, n, p in ((key, nonce.hex(), proof.upper()), (os.urandom(32), nonce.hex(), proof), (key, "zz", proof)):
        assert pnctl_json("probe-answer", k.hex(), sid.hex(), n, p) == {"ok": False, "ackProof": ""}
    # A session id that is not 32 hex characters counts as 16 zero bytes.
    got = pnctl_json("probe-answer", key.hex(), "short", nonce.hex(), proof)
    assert got == {"ok": True, "ackProof": mac(pk, b"pellun/probe-ack/v1" + bytes(16) + nonce).hex()}


def test_prover_check_of_the_ack(pnctl_json):
    key, sid, nonce = os.urandom(32), os.urandom(16), os.urandom(16)
    ack = mac(probe_key(key), b"pellun/probe-ack/v1" + sid + nonce).hex()
    check = lambda a: pnctl_json("probe-ack-check", key.hex(), sid.hex(), nonce.hex(), a)["ok"]  # noqa: E731
    assert check(ack) and check(ack.upper())
    assert not check(ack[:62]) and not check(ack + "00") and not check("") and not check("g" + ack[1:])
    assert not check(mac(probe_key(key), b"pellun/probe-ack/v1" + bytes(16) + nonce).hex())

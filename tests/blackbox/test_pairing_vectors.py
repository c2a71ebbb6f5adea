"""Nearby pairing vectors: pnctl runs a whole "sas" handshake between two
engines from fixed keys; this file recomputes every value independently with
python3-cryptography, hashlib and python3-mnemonic's word list."""
import base64
import hashlib
import json

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from mnemonic import Mnemonic

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw

S_SEED = bytes(range(32))
R_SEED = bytes(range(100, 132))
S_EPH = bytes([0x11] * 32)
R_EPH = bytes([0x22] * 32)
PAIRING_ID = bytes.fromhex("00112233445566778899aabbccddeeff")
NONCE = bytes.fromhex("f0e0d0c0b0a090807060504030201000")
S_TLS = hashlib.sha256(b"sender cert").digest()
R_TLS = hashlib.sha256(b"receiver cert").digest()


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def unb64u(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def ed_pub(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(*RAW)


def x_pub(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(*RAW)


def eph_sig_message(signer_eph, other_eph, signer_tls):
    return b"pellun/nearby-eph-sig/v1" + PAIRING_ID + signer_eph + other_eph + NONCE + signer_tls


def test_a_sas_handshake_matches_an_independent_computation(pnctl_json):
    out = pnctl_json("pairing-handshake", *(v.hex() for v in (S_SEED, R_SEED, S_EPH, R_EPH, PAIRING_ID, NONCE, S_TLS, R_TLS)))
    s_dev, r_dev = ed_pub(S_SEED), ed_pub(R_SEED)
    s_eph, r_eph = x_pub(S_EPH), x_pub(R_EPH)

    hello = json.loads(out["hello"])
    assert list(hello) == ["type", "v", "pairingId", "sEphPub", "sDevicePub", "sTlsCertFp", "name", "deviceType", "mode"]
    assert hello["pairingId"] == PAIRING_ID.hex()
    assert hello["sEphPub"] == b64u(s_eph) and hello["sDevicePub"] == b64u(s_dev)
    assert hello["sTlsCertFp"] == S_TLS.hex() and hello["mode"] == "sas"
    assert out["hello"].startswith('{"type":"nearby-pair-hello","v":1,') and " " not in out["hello"]

    ack = json.loads(out["ack"])
    assert ack["rEphPub"] == b64u(r_eph) and ack["rDevicePub"] == b64u(r_dev)
    assert ack["pairingNonce"] == b64u(NONCE) and "sasRequired" not in ack
    Ed25519PublicKey.from_public_bytes(r_dev).verify(unb64u(ack["rEphSig"]), eph_sig_message(r_eph, s_eph, R_TLS))
    eph = json.loads(out["eph_sig"])
    Ed25519PublicKey.from_public_bytes(s_dev).verify(unb64u(eph["sEphSig"]), eph_sig_message(s_eph, r_eph, S_TLS))

    transcript = hashlib.sha256(b"pellun/nearby-pair/v1" + s_dev + r_dev + s_eph + r_eph + S_TLS + R_TLS + NONCE).digest()
    assert out["transcript"] == transcript.hex()

    h = int.from_bytes(hashlib.sha256(b"pellun/nearby-sas/v1" + transcript).digest(), "big")
    indices = [(h >> (256 - 11 * (i + 1))) & 0x7FF for i in range(6)]
    assert out["sas_indices"] == indices
    assert out["words"] == [Mnemonic("english").wordlist[i] for i in indices]

    dh = X25519PrivateKey.from_private_bytes(S_EPH).exchange(X25519PrivateKey.from_private_bytes(R_EPH).public_key())
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=PAIRING_ID, info=b"pellun/nearby-pair/v1" + transcript).derive(dh)
    assert out["pairing_key_sender"] == key.hex()
    assert out["pairing_key_receiver"] == key.hex()


def test_pairings_bin_opens_under_the_independently_derived_store_key(pnctl):
    record = {
        "peer_id": "ab" * 32,
        "pairing_id": list(range(16)),
        "peer_device_pub": [1] * 32,
        "peer_eph_pub": [2] * 32,
        "own_eph_pub": [3] * 32,
        "peer_tls_cert_fp_raw": [4] * 32,
        "peer_name": "Ann's laptop",
        "peer_device_type": "desktop",
        "transcript_hash": [5] * 32,
        "pairing_key": [255] * 32,
    }
    plain = json.dumps({"records": [record], "unpaired": ["cd" * 32]}, separators=(",", ":"))
    data = bytes.fromhex(pnctl("pairing-store-seal", S_SEED.hex(), input=plain.encode()).stdout.decode().strip())
    assert data[:6] == b"PNPR\x01\x00"
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"pellun/pairing-store/v1").derive(S_SEED)
    opened = ChaCha20Poly1305(key).decrypt(data[6:18], data[18:], data[:6])
    # The store writes its (here empty) list of mismatch lockouts beside the records.
    assert json.loads(opened) == {**json.loads(plain), "lockouts": []}

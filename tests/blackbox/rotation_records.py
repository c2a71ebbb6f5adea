"""Account rotation records built from their byte layouts, without the core:
each moves the account key from one seed to the next and is sealed to the
devices that stay."""

import hashlib
import os

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SEAL_LABEL = b"pellun/account-rotate/v1"
SIGN_LABEL = b"pellun/account-rotate-sign/v1"
REMOVED = bytes([0x77] * 32).hex()
WRITER = bytes([0x12] * 32).hex()


def raw(k):
    return k.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def account_pub(seed):
    return raw(ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key())


def versioned_cbor(v):
    return cbor2.dumps({"ts": v["ts"], "rev": v["rev"], "value": v["value"], "writer": v["writer"]})


def cert_under(seed, info):
    """The device's certificate (as pnctl identity-create made it) re-signed
    under the account key of `seed`: (body, signature)."""
    body = cbor2.loads(bytes.fromhex(info["cert_body"]))
    body = cbor2.dumps({"v": 1, "aid": account_pub(seed), "did": body["did"], "name": body["name"],
                        "type": body["type"], "enrolled": body["enrolled"]})
    return body, ed25519.Ed25519PrivateKey.from_private_bytes(seed).sign(body)


def build_record(old_seed, new_seed, infos, rev, unopened=0):
    """One record moving the account from old_seed to new_seed, sealed to
    every device in `infos` (pnctl identity-create), each with its
    certificate under the new key, and to `unopened` kept devices of random
    keys whose entries no device here opens."""
    new_pub = account_pub(new_seed)
    version = {"value": rev, "rev": rev, "ts": 1_700_000_000_000 + rev, "writer": WRITER}
    eph = x25519.X25519PrivateKey.generate()
    eph_pub = raw(eph.public_key())
    sealed = []
    for info in infos:
        body, sig = cert_under(new_seed, info)
        plain = cbor2.dumps({"newSeed": new_seed, "newCert": cbor2.dumps({"body": body, "sig": sig}),
                             "newAccountPub": new_pub})
        mine = bytes.fromhex(info["x25519_pub"])
        shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(mine))
        key = HKDF(hashes.SHA256(), 32, hashlib.sha256(new_pub).digest(), SEAL_LABEL + eph_pub + mine).derive(shared)
        aad = SEAL_LABEL + bytes.fromhex(REMOVED) + mine + new_pub + versioned_cbor(version)
        sealed.append({"x25519Pub": mine.hex(), "env": ChaCha20Poly1305(key).encrypt(bytes(12), plain, aad).hex()})
    for _ in range(unopened):
        sealed.append({"x25519Pub": os.urandom(32).hex(), "env": os.urandom(80).hex()})
    sealed.sort(key=lambda e: e["x25519Pub"])
    keys = [bytes.fromhex(e["x25519Pub"]) for e in sealed]
    message = (SIGN_LABEL + account_pub(old_seed) + new_pub + bytes.fromhex(REMOVED) + versioned_cbor(version)
               + hashlib.sha256(cbor2.dumps(keys)).digest())
    return {
        "v": 1,
        "newAccountPub": new_pub.hex(),
        "removedDeviceId": REMOVED,
        "newRosterVersion": version,
        "rotEphPub": eph_pub.hex(),
        "sealed": sealed,
        "sig": ed25519.Ed25519PrivateKey.from_private_bytes(old_seed).sign(message).hex(),
    }

"""Rotation records built here from their byte layouts, without the core,
installed on one device through pnctl: the chain, its order, replays and the
trimming of the rotation store."""

import hashlib
import json
import os
import struct

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from identity_files import device_env, split_self_cert

SEED = bytes([0x6D] * 32)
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


def build_record(old_seed, new_seed, info, rev):
    """One record moving the account from old_seed to new_seed, sealed to the
    device described by `info` (pnctl identity-create)."""
    new_pub = account_pub(new_seed)
    version = {"value": rev, "rev": rev, "ts": 1_700_000_000_000 + rev, "writer": WRITER}
    body = cbor2.loads(bytes.fromhex(info["cert_body"]))
    body = cbor2.dumps({"v": 1, "aid": new_pub, "did": body["did"], "name": body["name"], "type": body["type"],
                        "enrolled": body["enrolled"]})
    cert = cbor2.dumps({"body": body, "sig": ed25519.Ed25519PrivateKey.from_private_bytes(new_seed).sign(body)})
    plain = cbor2.dumps({"newSeed": new_seed, "newCert": cert, "newAccountPub": new_pub})

    eph = x25519.X25519PrivateKey.generate()
    eph_pub = raw(eph.public_key())
    mine = bytes.fromhex(info["x25519_pub"])
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(mine))
    key = HKDF(hashes.SHA256(), 32, hashlib.sha256(new_pub).digest(), SEAL_LABEL + eph_pub + mine).derive(shared)
    aad = SEAL_LABEL + bytes.fromhex(REMOVED) + mine + new_pub + versioned_cbor(version)
    env = ChaCha20Poly1305(key).encrypt(bytes(12), plain, aad)
    # A second kept device, whose entry this device never opens.
    other = os.urandom(32)
    keys = sorted([mine, other])
    message = (SIGN_LABEL + account_pub(old_seed) + new_pub + bytes.fromhex(REMOVED) + versioned_cbor(version)
               + hashlib.sha256(cbor2.dumps(keys)).digest())
    return {
        "v": 1,
        "newAccountPub": new_pub.hex(),
        "removedDeviceId": REMOVED,
        "newRosterVersion": version,
        "rotEphPub": eph_pub.hex(),
        "sealed": [{"x25519Pub": mine.hex(), "env": env.hex()},
                   {"x25519Pub": other.hex(), "env": os.urandom(80).hex()}],
        "sig": ed25519.Ed25519PrivateKey.from_private_bytes(old_seed).sign(message).hex(),
    }


def read_rotations(data_dir):
    raw_file = (data_dir / "rotations.bin").read_bytes()
    assert raw_file[:4] == b"PNRT" and struct.unpack("<H", raw_file[4:6]) == (1,)
    doc = json.loads(raw_file[6:])
    assert list(doc) == ["epoch", "records", "retired"]
    return doc


def test_a_chain_of_records_installs_in_order_and_only_once(tmp_path, pnctl, pnctl_json):
    home = tmp_path / "home"
    home.mkdir()
    env = device_env(home)
    data = tmp_path / "device"
    info = pnctl_json("identity-create", str(data), SEED.hex(), "desk", "desktop", env=env)

    def install(records, check=True):
        return pnctl("rotation-install", str(data), input=json.dumps(records).encode(), env=env, check=check)

    seeds = [SEED] + [os.urandom(32) for _ in range(17)]
    records = [build_record(seeds[i], seeds[i + 1], info, i + 1) for i in range(17)]

    # The second record first: it is signed by a key this device does not hold yet.
    out = install([records[1], records[0]], check=False)
    assert out.returncode == 1
    assert "account-rotate signature invalid under trusted old account key (a/e)" in out.stderr.decode()
    assert not (data / "rotations.bin").exists()

    out = json.loads(install([records[0]]).stdout)
    assert out["applied"] == 1 and out["account_pub"] == account_pub(seeds[1]).hex()
    doc = read_rotations(data)
    assert doc["epoch"] == records[0]["newRosterVersion"]
    assert doc["records"] == [records[0]] and doc["retired"] == [account_pub(SEED).hex()]
    # The new self-certificate, under the new account key.
    body, sig = split_self_cert((data / "self_cert.bin").read_bytes())
    ed25519.Ed25519PublicKey.from_public_bytes(account_pub(seeds[1])).verify(sig, body)
    assert cbor2.loads(body)["aid"] == account_pub(seeds[1])

    replay = install([records[0]], check=False)
    assert replay.returncode == 1
    assert "account-rotate newRosterVersion does not strictly win LWW (stale/replay)" in replay.stderr.decode()

    # Sixteen more: the store keeps the newest sixteen records and retired keys.
    out = json.loads(install(records[1:]).stdout)
    assert out["applied"] == 16 and out["account_pub"] == account_pub(seeds[17]).hex()
    doc = read_rotations(data)
    assert doc["records"] == records[1:]
    assert doc["retired"] == [account_pub(s).hex() for s in seeds[1:17]]
    assert doc["epoch"]["rev"] == 17

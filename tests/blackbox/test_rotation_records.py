"""Rotation records built here from their byte layouts, without the core,
installed on one device through pnctl: the chain, its order, replays and the
trimming of the rotation store."""

import json
import os
import struct

import cbor2
from cryptography.hazmat.primitives.asymmetric import ed25519

from identity_files import device_env, split_self_cert
from rotation_records import account_pub, build_record

SEED = bytes([0x6D] * 32)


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
    records = [build_record(seeds[i], seeds[i + 1], [info], i + 1, unopened=1) for i in range(17)]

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

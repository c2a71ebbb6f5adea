"""Three devices of one account: removing one rotates the account key, checked
against an independent reading of the rotation record."""

import hashlib
import json

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from identity_files import device_env, open_keystore, parse_plaintext, split_self_cert

SEED = bytes([0x5C] * 32)
LABEL = b"pellun/account-rotate/v1"


def raw_key(k):
    return k.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def versioned_cbor(v):
    return cbor2.dumps({"ts": v["ts"], "rev": v["rev"], "value": v["value"], "writer": v["writer"]})


class Device:
    def __init__(self, tmp_path, name, pnctl, pnctl_json):
        self.dir = tmp_path / name
        self.home = tmp_path / f"{name}-home"  # each device on its own machine
        self.home.mkdir()
        self.env = device_env(self.home)
        self.pnctl, self.pnctl_json = pnctl, pnctl_json
        self.info = pnctl_json("identity-create", str(self.dir), SEED.hex(), name, "desktop", env=self.env)

    def run(self, *args, **kw):
        return self.pnctl(args[0], str(self.dir), *args[1:], env=self.env, **kw)

    def json(self, *args, **kw):
        return json.loads(self.run(*args, **kw).stdout)

    def keys(self):
        return parse_plaintext(open_keystore((self.dir / "keystore.bin").read_bytes(), self.home / "cfg"))


def test_removing_a_device_rotates_the_account_for_the_kept_ones(tmp_path, pnctl, pnctl_json):
    a, b, c = (Device(tmp_path, n, pnctl, pnctl_json) for n in ("a", "b", "c"))
    for d in (a, b, c):
        for other in (a, b, c):
            if other is not d:
                d.json("roster-add-cert", other.info["cert_body"], other.info["cert_sig"])
    old_pub = raw_key(ed25519.Ed25519PrivateKey.from_private_bytes(SEED).public_key())

    request = {
        "removed": c.info["device_id"],
        "rotation_keys": {b.info["device_id"]: b.info["x25519_pub"], c.info["device_id"]: c.info["x25519_pub"]},
    }
    out = a.json("rotation-remove", input=json.dumps(request).encode())
    # The record is for B, the one kept sibling, whether or not it is reachable now.
    assert out["kept"] == [b.info["device_id"]]
    record = out["record"]
    assert list(record) == ["v", "newAccountPub", "removedDeviceId", "newRosterVersion", "rotEphPub", "sealed", "sig"]
    assert record["v"] == 1 and record["removedDeviceId"] == c.info["device_id"]
    assert record["newRosterVersion"]["value"] == 1 and record["newRosterVersion"]["rev"] == 1
    assert record["newRosterVersion"]["writer"] == a.info["device_id"]
    keys = [bytes.fromhex(e["x25519Pub"]) for e in record["sealed"]]
    assert keys == sorted(keys) and len(keys) == 2
    assert bytes.fromhex(b.info["x25519_pub"]) in keys and bytes.fromhex(c.info["x25519_pub"]) not in keys

    # The old account key signed the record's message.
    new_pub = bytes.fromhex(record["newAccountPub"])
    message = (
        b"pellun/account-rotate-sign/v1" + old_pub + new_pub + bytes.fromhex(record["removedDeviceId"])
        + versioned_cbor(record["newRosterVersion"]) + hashlib.sha256(cbor2.dumps(sorted(keys))).digest()
    )
    ed25519.Ed25519PublicKey.from_public_bytes(old_pub).verify(bytes.fromhex(record["sig"]), message)

    # B's entry opens with B's rotation secret alone.
    secret = x25519.X25519PrivateKey.from_private_bytes(b.keys()["x25519_secret"])
    eph = bytes.fromhex(record["rotEphPub"])
    mine = bytes.fromhex(b.info["x25519_pub"])
    shared = secret.exchange(x25519.X25519PublicKey.from_public_bytes(eph))
    key = HKDF(hashes.SHA256(), 32, hashlib.sha256(new_pub).digest(), LABEL + eph + mine).derive(shared)
    aad = LABEL + bytes.fromhex(record["removedDeviceId"]) + mine + new_pub + versioned_cbor(record["newRosterVersion"])
    env = next(bytes.fromhex(e["env"]) for e in record["sealed"] if e["x25519Pub"] == b.info["x25519_pub"])
    plain = cbor2.loads(ChaCha20Poly1305(key).decrypt(bytes(12), env, aad))
    assert list(plain) == ["newCert", "newSeed", "newAccountPub"] and plain["newAccountPub"] == new_pub
    assert raw_key(ed25519.Ed25519PrivateKey.from_private_bytes(plain["newSeed"]).public_key()) == new_pub
    wrapper = cbor2.loads(plain["newCert"])
    assert list(wrapper) == ["sig", "body"]
    ed25519.Ed25519PublicKey.from_public_bytes(new_pub).verify(wrapper["sig"], wrapper["body"])
    assert cbor2.loads(wrapper["body"])["did"] == bytes.fromhex(b.info["device_pub"])

    # B installs the record: its certificate carries the new account key.
    records = json.dumps([record]).encode()
    after = b.json("rotation-install", input=records)
    assert after["account_pub"] == new_pub.hex() and after["account_id"] == out["account_id"]
    body, sig = split_self_cert((b.dir / "self_cert.bin").read_bytes())
    assert cbor2.loads(body)["aid"] == new_pub
    ed25519.Ed25519PublicKey.from_public_bytes(new_pub).verify(sig, body)
    assert b.keys()["account_seed"] == plain["newSeed"]
    shown = b.json("rotation-show")
    assert shown["epoch"] == record["newRosterVersion"] and shown["retired"] == [old_pub.hex()]

    # C is refused and keeps the old account.
    refused = c.run("rotation-install", input=records, check=False)
    assert refused.returncode == 1
    assert "account-rotate removes self — rejected" in refused.stderr.decode()
    assert c.json("identity-open")["account_pub"] == old_pub.hex()

    # The same record again is refused, and B stays as it is.
    before = (b.dir / "keystore.bin").read_bytes()
    replay = b.run("rotation-install", input=records, check=False)
    assert replay.returncode == 1
    assert "certificate or TLS pin invalid: account-rotate" in replay.stderr.decode()
    assert (b.dir / "keystore.bin").read_bytes() == before

    # A's roster holds the kept devices under the new key.
    roster = a.json("roster-show")
    assert sorted(d["device_id"] for d in roster["devices"]) == sorted([a.info["device_id"], b.info["device_id"]])
    for d in roster["devices"]:
        assert cbor2.loads(bytes.fromhex(d["cert_body"]))["aid"] == new_pub

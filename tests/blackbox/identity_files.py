"""Independent readers of the identity files: keystore.bin (both forms, the
wrapped one through the data protection key file), self_cert.bin, and the
environment that keeps a pnctl run inside its test directory."""

import json
import os
import struct
from pathlib import Path

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PASSPHRASE = "black-box fallback passphrase!"


def device_env(tmp_path):
    """Key file under the test's config directory; no session bus; no STUN
    server (a peer connection gathers on its own addresses only)."""
    (tmp_path / "runtime").mkdir(exist_ok=True)
    return {
        "XDG_CONFIG_HOME": str(tmp_path / "cfg"),
        "XDG_RUNTIME_DIR": str(tmp_path / "runtime"),
        "DBUS_SESSION_BUS_ADDRESS": "",
        "PN_KEYSTORE_PASSPHRASE": PASSPHRASE,
        "PN_WEBRTC_STUN": "",
    }


def opened_device(pnctl_json, tmp_path, name):
    """A data directory with a fresh identity, opened once by pnctl core-open:
    (data dir, environment, device id)."""
    home = tmp_path / f"{name}-home"
    home.mkdir()
    env = device_env(home)
    info = pnctl_json("core-open", str(tmp_path / name), env=env)
    return tmp_path / name, env, info["device_id"]


def master_key(config_dir):
    raw = (config_dir / "pellun" / "data-protection.key").read_bytes()
    assert raw[:5] == b"PNMK\x01" and len(raw) == 37
    return raw[5:]


def split_keystore(data):
    assert data[:4] == b"PNKS" and data[5] == 0
    version = data[4]
    salt, nonce = data[6:22], data[22:34]
    if version == 1:
        return version, salt, nonce, None, data[34:]
    (w,) = struct.unpack(">I", data[34:38])
    return version, salt, nonce, data[38 : 38 + w], data[38 + w :]


def open_keystore(data, config_dir=None):
    """The plaintext record of a keystore.bin, opened without the core."""
    version, salt, nonce, wrapped, ct = split_keystore(data)
    if version == 1:
        key = hash_secret_raw(PASSPHRASE.encode(), salt, 2, 19456, 1, 32, Type.ID, 0x13)
    else:
        assert wrapped[:6] == b"PNDP\x01\x01", "wrapped by the key file"
        aad = b"pellun/data-protection/v1" + b"\x01" + struct.pack(">I", os.geteuid()) + salt
        key = ChaCha20Poly1305(master_key(config_dir)).decrypt(wrapped[6:18], wrapped[18:], aad)
    return ChaCha20Poly1305(key).decrypt(nonce, ct, data[:6] + salt)


def parse_plaintext(p):
    out = {"account_seed": p[0:32], "device_seed": p[32:64], "device_pub": p[64:96]}
    i = 96
    for name in ("tls_key_der", "tls_cert_der"):
        (n,) = struct.unpack(">I", p[i : i + 4])
        out[name] = p[i + 4 : i + 4 + n]
        i += 4 + n
    out["x25519_secret"], out["x25519_pub"], out["local_secret"] = p[i : i + 32], p[i + 32 : i + 64], p[i + 64 : i + 96]
    i += 96
    out["recovery"] = p[i:] or None
    return out


def split_self_cert(data):
    assert data[:6] == b"PNIC\x01\x00"
    (n,) = struct.unpack(">I", data[6:10])
    assert len(data) == 74 + n
    return data[10 : 10 + n], data[10 + n :]


def keys_of(data_dir, env):
    """The plaintext keystore of an opened data directory."""
    return parse_plaintext(open_keystore((data_dir / "keystore.bin").read_bytes(), Path(env["XDG_CONFIG_HOME"])))


def pairing_records(data_dir, device_seed):
    """The records of the data directory's pairings.bin."""
    raw = next(data_dir.rglob("pairings.bin")).read_bytes()
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"pellun/pairing-store/v1").derive(device_seed)
    return json.loads(ChaCha20Poly1305(key).decrypt(raw[6:18], raw[18:], raw[:6]))["records"]

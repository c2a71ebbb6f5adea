"""A device's key store, identity and wipe, read back independently."""

import hashlib
import json
import os
import re
import shutil
import stat
import subprocess

import cbor2
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519

from identity_files import device_env, open_keystore, parse_plaintext, split_keystore, split_self_cert

SEED = bytes(range(32))


def raw_key(public_key):
    return public_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def create(pnctl_json, data, env, *flags, seed=SEED, name="laptop"):
    return pnctl_json("identity-create", str(data), seed.hex(), name, "desktop", *flags, env=env)


def test_passphrase_keystore_opens_independently_and_matches_the_identity(pnctl, pnctl_json, tmp_path):
    env = device_env(tmp_path)
    data = tmp_path / "data"
    info = create(pnctl_json, data, env, "--passphrase-only")
    assert info["protection"] == "PassphraseWrappedFile"
    raw = (data / "keystore.bin").read_bytes()
    assert split_keystore(raw)[0] == 1

    m = parse_plaintext(open_keystore(raw))
    assert m["account_seed"] == SEED
    dev = ed25519.Ed25519PrivateKey.from_private_bytes(m["device_seed"]).public_key()
    assert raw_key(dev) == m["device_pub"]
    assert m["device_pub"].hex() == info["device_pub"]
    xpub = raw_key(x25519.X25519PrivateKey.from_private_bytes(m["x25519_secret"]).public_key())
    assert xpub == m["x25519_pub"] and xpub.hex() == info["x25519_pub"]
    assert m["recovery"] is None and len(m["local_secret"]) == 32

    # self_cert.bin: the canonical CBOR body signed by the account key.
    body, sig = split_self_cert((data / "self_cert.bin").read_bytes())
    fields = cbor2.loads(body)
    assert list(fields) == ["v", "aid", "did", "name", "type", "enrolled"]
    assert cbor2.dumps(fields) == body
    account = raw_key(ed25519.Ed25519PrivateKey.from_private_bytes(SEED).public_key())
    assert fields["v"] == 1 and fields["aid"] == account and fields["did"] == m["device_pub"]
    assert fields["name"] == "laptop" and fields["type"] == "desktop"
    ed25519.Ed25519PublicKey.from_public_bytes(account).verify(sig, body)
    assert info["account_pub"] == account.hex()

    # The TLS certificate as openssl reads it, and its key from the store.
    der = m["tls_cert_der"]
    text = subprocess.run(
        ["openssl", "x509", "-inform", "DER", "-noout", "-text"], input=der, capture_output=True, check=True
    ).stdout.decode()
    assert "DNS:pellun.local" in text
    assert re.search(r"Not Before: Jan  1 00:00:00 1975 GMT", text)
    assert re.search(r"Not After : Jan  1 00:00:00 4096 GMT", text)
    assert "ASN1 OID: prime256v1" in text
    assert "Signature Algorithm: ecdsa-with-SHA256" in text
    cert = x509.load_der_x509_certificate(der)
    key = serialization.load_der_private_key(m["tls_key_der"], password=None)
    assert isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name == "secp256r1"
    assert key.public_key().public_numbers() == cert.public_key().public_numbers()
    assert info["tls_fingerprint"] == hashlib.sha256(der).hexdigest()
    assert pnctl("keystore-tls-cert", str(data), env=env).stdout.decode().strip() == der.hex()

    assert mode(data) == 0o700
    for f in ("keystore.bin", "self_cert.bin"):
        assert mode(data / f) == 0o600, f


def test_version_one_is_upgraded_with_a_backup_until_the_next_open(pnctl_json, tmp_path):
    env = device_env(tmp_path)
    data = tmp_path / "data"
    create(pnctl_json, data, env, "--passphrase-only")
    v1 = (data / "keystore.bin").read_bytes()
    plain = open_keystore(v1)

    assert pnctl_json("identity-open", str(data), env=env)["protection"] == "DesktopOsKeyring"
    v2 = (data / "keystore.bin").read_bytes()
    assert split_keystore(v2)[0] == 2
    assert split_keystore(v2)[1] == split_keystore(v1)[1]  # same salt
    assert open_keystore(v2, tmp_path / "cfg") == plain
    assert (data / "keystore.bin.v1").read_bytes() == v1
    assert mode(data / "keystore.bin.v1") == 0o600
    key_file = tmp_path / "cfg" / "pellun" / "data-protection.key"
    assert mode(key_file) == 0o600 and mode(key_file.parent) == 0o700

    pnctl_json("identity-open", str(data), env=env)
    assert not (data / "keystore.bin.v1").exists()
    assert (data / "keystore.bin").read_bytes() == v2


def test_another_users_key_file_refuses_the_wrapped_store(pnctl, pnctl_json, tmp_path):
    env = device_env(tmp_path)
    data = tmp_path / "data"
    create(pnctl_json, data, env)
    other = dict(env, XDG_CONFIG_HOME=str(tmp_path / "other-cfg"))
    proc = pnctl("identity-open", str(data), env=other, check=False)
    assert proc.returncode == 1
    assert b"OS key store refused to unwrap the keystore key" in proc.stderr


def test_a_session_bus_without_secret_service_falls_back_at_once(pnctl_path, tmp_path):
    if not shutil.which("dbus-run-session"):
        pytest.skip("dbus-run-session is not installed")
    env = device_env(tmp_path)
    data = tmp_path / "data"
    # A private bus that lives as long as the command, with no secrets service on it.
    wrapped = ["dbus-run-session", "--", pnctl_path, "identity-create", str(data), SEED.hex(), "pc", "desktop"]
    full_env = dict(os.environ, **env)
    del full_env["DBUS_SESSION_BUS_ADDRESS"]
    out = subprocess.run(wrapped, env=full_env, capture_output=True, timeout=30, check=True)
    assert json.loads(out.stdout)["protection"] == "DesktopOsKeyring"
    assert open_keystore((data / "keystore.bin").read_bytes(), tmp_path / "cfg")[:32] == SEED


STORES = [
    "contacts.json", "groups.json", "transfer_history.json", "pending_sends.json", "answered_offers.json",
    "shares.json", "roster.bin", "lan_addr_book.json", "server_link.json", "rotations.bin",
]
KEPT = ["app_settings.json", "pairings.bin", "friend_devices", "friend_devicesx.json", "clipboard_prefs.json"]


def test_wipe_leaves_exactly_what_it_keeps(pnctl_json, tmp_path):
    env = device_env(tmp_path)
    data = tmp_path / "data"
    create(pnctl_json, data, env)
    pnctl_json("roster-show", str(data), env=env)
    assert mode(data / "roster.bin") == 0o600
    for name in STORES + KEPT + ["friend_devices.", "friend_devices.0a1b.json", "keystore.bin.v1"]:
        if not (data / name).exists():
            (data / name).write_text("{}")
    assert pnctl_json("identity-wipe", str(data), env=env) == {"wiped": True}
    assert sorted(p.name for p in data.iterdir()) == sorted(KEPT + ["self_cert.bin"])
    # The next open starts a new nearby identity without an account.
    after = pnctl_json("identity-open", str(data), env=env)
    assert after["has_account"] is False and after["account_id"] is None


def test_a_key_store_that_will_not_go_stops_the_wipe(pnctl_path, pnctl_json, tmp_path):
    if not shutil.which("unshare"):
        pytest.skip("unshare is not installed")
    env = device_env(tmp_path)
    data = tmp_path / "data"
    create(pnctl_json, data, env)
    for name in STORES:
        (data / name).write_text("{}")
    before = sorted(p.name for p in data.iterdir())
    # A mount over keystore.bin makes its removal fail (EBUSY).
    (tmp_path / "cover").write_bytes((data / "keystore.bin").read_bytes())
    script = f'mount --bind "{tmp_path / "cover"}" "{data / "keystore.bin"}" && exec "$0" identity-wipe "{data}"'
    full_env = dict(os.environ, **env)
    proc = subprocess.run(["unshare", "-m", "sh", "-c", script, pnctl_path], env=full_env, capture_output=True,
                          timeout=60)
    if b"mount" in proc.stderr and proc.returncode != 1:
        pytest.skip("mount namespaces are not permitted here")
    assert proc.returncode == 1, proc.stderr
    assert b"keystore error: remove keystore: " in proc.stderr
    assert sorted(p.name for p in data.iterdir()) == before

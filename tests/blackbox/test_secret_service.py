"""The data protection layer over a Secret Service (a small fake on a private
session bus), and its fallback when the service is gone or never answers."""

import json
import os
import shutil
import struct
import importlib.util
import subprocess
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

from identity_files import device_env, parse_plaintext, split_keystore

SEED = bytes([0x42] * 32)
FAKE = Path(__file__).with_name("fake_secret_service.py")

pytestmark = pytest.mark.skipif(
    shutil.which("dbus-daemon") is None or importlib.util.find_spec("dbus") is None,
    reason="dbus-daemon or python3-dbus is not installed",
)


class Bus:
    """A private session bus and, on demand, the fake service on it."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.daemon = subprocess.Popen(
            # The daemon picks its own short socket name: a path under a deep
            # temp root can pass the length a Unix socket address allows.
            ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:tmpdir=/tmp"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        self.address = self.daemon.stdout.readline().strip()
        self.service = None
        self.dump = tmp_path / "secrets.json"

    def start_service(self, *mode):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.service = subprocess.Popen(
            ["/usr/bin/python3", str(FAKE), str(self.dump), *mode], env=env, stdout=subprocess.PIPE, text=True
        )
        assert self.service.stdout.readline().strip() == "ready"

    def stop_service(self):
        if self.service:
            self.service.terminate()
            self.service.wait(timeout=10)
            self.service = None

    def close(self):
        self.stop_service()
        self.daemon.terminate()
        self.daemon.wait(timeout=10)


@pytest.fixture
def bus(tmp_path):
    b = Bus(tmp_path)
    yield b
    b.close()


def env_on(bus, tmp_path):
    return dict(device_env(tmp_path), DBUS_SESSION_BUS_ADDRESS=bus.address)


def test_the_master_key_lives_in_the_secret_service_when_one_answers(bus, tmp_path, pnctl_json, pnctl):
    bus.start_service()
    env = env_on(bus, tmp_path)
    data = tmp_path / "data"
    pnctl_json("identity-create", str(data), SEED.hex(), "pc", "desktop", env=env)
    assert not (tmp_path / "cfg" / "pellun" / "data-protection.key").exists()

    # The stored master key opens the file independently.
    stored = json.loads(bus.dump.read_text())
    assert len(stored) == 1 and stored[0]["attributes"]["purpose"] == "master-key"
    master = bytes.fromhex(stored[0]["value"])
    raw = (data / "keystore.bin").read_bytes()
    version, salt, nonce, wrapped, ct = split_keystore(raw)
    assert version == 2 and wrapped[:6] == b"PNDP\x01\x02"
    aad = b"pellun/data-protection/v1" + b"\x02" + struct.pack(">I", os.geteuid()) + salt
    file_key = ChaCha20Poly1305(master).decrypt(wrapped[6:18], wrapped[18:], aad)
    plain = ChaCha20Poly1305(file_key).decrypt(nonce, ct, raw[:6] + salt)
    assert parse_plaintext(plain)["account_seed"] == SEED

    assert pnctl_json("identity-open", str(data), env=env)["has_account"] is True

    # Without the service the wrapped key cannot come back: refused, at once.
    bus.stop_service()
    start = time.monotonic()
    proc = pnctl("identity-open", str(data), env=env, check=False, timeout=30)
    assert proc.returncode == 1
    assert b"OS key store refused to unwrap the keystore key" in proc.stderr
    assert time.monotonic() - start < 20


def test_a_service_that_never_answers_is_given_up_on(bus, tmp_path, pnctl_json):
    bus.start_service("silent")
    env = env_on(bus, tmp_path)
    data = tmp_path / "data"
    start = time.monotonic()
    info = pnctl_json("identity-create", str(data), SEED.hex(), "pc", "desktop", "--secret-service-timeout-ms=1500",
                      env=env, timeout=60)
    assert time.monotonic() - start < 30
    assert info["protection"] == "DesktopOsKeyring"
    # It fell back to the key file.
    assert (tmp_path / "cfg" / "pellun" / "data-protection.key").exists()
    assert split_keystore((data / "keystore.bin").read_bytes())[3][:6] == b"PNDP\x01\x01"


def test_a_failed_lookup_never_replaces_the_stored_key(bus, tmp_path, pnctl_json):
    bus.start_service()
    env = env_on(bus, tmp_path)
    first = tmp_path / "first"
    pnctl_json("identity-create", str(first), SEED.hex(), "pc", "desktop", env=env)
    stored = json.loads(bus.dump.read_text())

    # The service fails the next lookup while a second key store is made: it
    # must not take that for "no key yet" and store a new one over the old.
    Path(str(bus.dump) + ".fail").write_text("")
    second = tmp_path / "second"
    pnctl_json("identity-create", str(second), bytes([0x43] * 32).hex(), "pc", "desktop", env=env)
    assert not Path(str(bus.dump) + ".fail").exists()
    assert json.loads(bus.dump.read_text()) == stored

    assert pnctl_json("identity-open", str(first), env=env)["has_account"] is True
    assert pnctl_json("identity-open", str(second), env=env)["has_account"] is True


REFUSED = b"OS key store refused to unwrap the keystore key"
NOT_ANSWERED = b"OS key store did not answer the request to unwrap the keystore key (nothing was changed); try again"


def test_a_lookup_that_fails_once_says_try_again_and_a_tampered_item_is_refused(bus, tmp_path, pnctl_json, pnctl):
    bus.start_service()
    env = env_on(bus, tmp_path)
    data = tmp_path / "data"
    pnctl_json("identity-create", str(data), SEED.hex(), "pc", "desktop", env=env)
    keystore = (data / "keystore.bin").read_bytes()

    # One lookup fails: the open is refused with the words for a store that did
    # not answer, not the advice to re-provision; the next open works.
    Path(str(bus.dump) + ".fail").write_text("")
    proc = pnctl("identity-open", str(data), env=env, check=False, timeout=30)
    assert proc.returncode == 1
    assert NOT_ANSWERED in proc.stderr and REFUSED not in proc.stderr
    assert not Path(str(bus.dump) + ".fail").exists()
    assert (data / "keystore.bin").read_bytes() == keystore
    assert pnctl_json("identity-open", str(data), env=env)["has_account"] is True

    # The stored master key is replaced by another: a real refusal.
    Path(str(bus.dump) + ".tamper").write_text(bytes([0x17] * 32).hex())
    proc = pnctl("identity-open", str(data), env=env, check=False, timeout=30)
    assert proc.returncode == 1
    assert REFUSED in proc.stderr and NOT_ANSWERED not in proc.stderr
    assert not Path(str(bus.dump) + ".tamper").exists()

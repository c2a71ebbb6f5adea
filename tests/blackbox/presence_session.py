"""pnctl presence-session as the presence tests drive it: devices of one
account seeded on the test server, one session in a namespace, its steps
answered line by line, and the LAN candidate sealed and opened as a sibling
would."""

import base64
import os
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from identity_files import device_env, keys_of
from netns import NsRun

LABEL = b"pellun/lan-candidate/v2"


def wait_for(check, timeout=20):
    """check()'s first truthy answer within timeout seconds, else its last."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.05)
    return check()


def candidate_key(account_seed):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=LABEL).derive(account_seed)


def seal_candidate(account_seed, device_id, ip, ts_ms, family=4):
    plain = bytes([2]) + bytes.fromhex(device_id) + ts_ms.to_bytes(8, "big") + bytes([family])
    plain += bytes(int(x) for x in ip.split(".")) + bytes(12)
    nonce = os.urandom(12)
    return nonce + ChaCha20Poly1305(candidate_key(account_seed)).encrypt(nonce, plain, LABEL)


def open_candidate(account_seed, sealed):
    """(device id, timestamp ms, dotted IPv4) of a sealed candidate."""
    plain = ChaCha20Poly1305(candidate_key(account_seed)).decrypt(sealed[:12], sealed[12:], LABEL)
    assert len(plain) == 58 and plain[0] == 2 and plain[41] == 4 and plain[46:] == bytes(12)
    return plain[1:33].hex(), int.from_bytes(plain[33:41], "big"), ".".join(str(b) for b in plain[42:46])


def raw_pub(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class Device:
    def __init__(self, pnctl_json, tmp_path, seed, name):
        home = tmp_path / (name + "-home")
        home.mkdir()
        self.env = device_env(home)
        self.data = tmp_path / name
        self.info = pnctl_json("identity-create", str(self.data), seed.hex(), name, "desktop", env=self.env)
        self.id = self.info["device_id"]
        self.keys = keys_of(self.data, self.env)


def account(pnctl_json, tmp_path, server, seed, names):
    """Devices of one account, each seeded on the server; the first knows the
    others from its roster."""
    devices = [Device(pnctl_json, tmp_path, seed, n) for n in names]
    acct = ed25519.Ed25519PrivateKey.from_private_bytes(devices[0].keys["account_seed"])
    aid = server.control("seed_account", account_pub=base64.b64encode(raw_pub(acct)).decode())["account_id"]
    for d in devices:
        server.control("seed_device", account_id=aid, device_pub=base64.b64encode(d.keys["device_pub"]).decode())
    for d in devices[1:]:
        pnctl_json("roster-add-cert", str(devices[0].data), d.info["cert_body"], d.info["cert_sig"],
                   env=devices[0].env)
    return aid, devices


class Session:
    """One pnctl presence-session in a namespace, on a manual clock that starts now."""

    def __init__(self, pnctl_path, ns, device, url, log="pn::svc::presence=debug,warn"):
        self.start_ms = int(time.time() * 1000)
        self.now_ms = self.start_ms
        env = dict(device.env, PN_LOG=log)
        self.run = NsRun(pnctl_path, ns, ["presence-session", str(device.data), url, self.start_ms], env, stdin=True)

    def step(self, op, **args):
        import json
        self.run.say(json.dumps({"op": op, **args}))
        got = self.run.wait_for(lambda e: True, timeout=30)
        assert got is not None, "presence-session went quiet: " + "".join(self.run.stderr)[-4000:]
        return got

    def advance(self, ms):
        self.now_ms += ms
        return self.step("advance", ms=ms)

    def log(self):
        return "".join(self.run.stderr)

    def close(self):
        self.run.proc.stdin.close()
        rc = self.run.finish(timeout=30)
        assert rc == 0, self.log()[-4000:]

"""The recovery phrase and the account's recovery through pn-headless against
the test server: the reveal uploads an escrow that opens, outside the core,
with the entropy the returned words spell; a fresh device asks for a code and
recovers the account with it and the words, while a phrase that is valid but
not the account's leaves that device without an identity. The device that
makes the account holds its words from the start; a new phrase, asked for
on the recovered device, replaces them on the server: the escrow it keeps
then opens with the new words and not with the old."""

import base64
import hashlib
import json
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from mnemonic import Mnemonic

from headless import Headless, headless_path  # noqa: F401
from identity_files import device_env, keys_of
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from server_session import Session

segment = segment_fixture("pnry")
HANDLE = "owner@example.org"


def open_blob(blob, entropy):
    key = HKDF(hashes.SHA256(), 32, blob[5:21], b"pellun/recovery-wrap/v1").derive(entropy)
    return ChaCha20Poly1305(key).decrypt(blob[21:33], blob[41:], blob[:41])


def host_env(tmp_path, name):
    home = tmp_path / name
    home.mkdir()
    env = device_env(home)
    env["PN_DATA_HOME"] = str(home / "home")
    return env, Path(env["PN_DATA_HOME"]) / "pellun"


def value(reply):
    assert reply["ok"] is True, reply
    return reply["value"]


def test_reveal_then_recover_on_a_fresh_device(segment, pn_server, headless_path, tmp_path):
    segment.up({"a": "10.91.0.1"})
    ns = segment.ns("a")
    prefix = ("ip", "netns", "exec", ns)
    server = pn_server(netns=ns)
    url = "ws://127.0.0.1:%d/ws" % server.port
    hosts = []
    try:
        env_a, data_a = host_env(tmp_path, "a")
        a = Headless(headless_path, env_a, prefix=prefix)
        hosts.append(a)
        value(a.call("new_core", {"downloadDir": None}))
        value(a.call("create_account", {"displayName": "laptop"}))
        value(a.call("set_server_url", {"url": url}))
        aid = value(a.call("register_with_server"))["account_id"]
        a.close()
        # A verified handle for the account, through the same data directory.
        s = Session(data_a, env_a, server, prefix=prefix)
        assert s.step(op="request_handle_otp", handle=HANDLE) == {"ok": True}
        code = server.control("sent_code", handle=HANDLE, purpose="verify")["code"]
        assert s.step(op="verify_handle_otp", handle=HANDLE, code=code) == {"ok": True}
        s.close()
        a = Headless(headless_path, env_a, prefix=prefix)
        hosts.append(a)
        value(a.call("new_core", {"downloadDir": None}))
        value(a.call("set_server_url", {"url": url}))

        assert value(a.call("recovery_phrase_status")) == {"exists": True, "confirmed": False}
        before = int(time.time())
        words = value(a.call("reveal_recovery_phrase"))
        after = int(time.time())
        assert len(words.split(" ")) == 12
        [put] = [e for e in server.calls() if e["path"] == "/api/v1/recovery/escrow"]
        body = json.loads(put["body"]["text"])
        blob = base64.b64decode(body["blob"], validate=True)
        assert len(blob) == 89 and blob[:5] == b"PNRE\x01"
        assert before <= body["blob_version"] <= after
        assert int.from_bytes(blob[33:41], "big") == body["blob_version"]
        entropy = bytes(Mnemonic("english").to_entropy(words))
        assert open_blob(blob, entropy) == keys_of(data_a, env_a)["account_seed"]
        # The same words again; the server already holds them: nothing is written.
        assert value(a.call("reveal_recovery_phrase")) == words
        assert len([e for e in server.calls() if e["path"] == "/api/v1/recovery/escrow"]) == 1
        assert value(a.call("recovery_phrase_status")) == {"exists": True, "confirmed": False}
        assert value(a.call("confirm_recovery_phrase")) is None
        assert value(a.call("recovery_phrase_status")) == {"exists": True, "confirmed": True}
        a.close()

        env_b, data_b = host_env(tmp_path, "b")
        b = Headless(headless_path, env_b, prefix=prefix)
        hosts.append(b)
        value(b.call("new_core", {"downloadDir": None}))
        value(b.call("set_server_url", {"url": url}))
        recover = {"handle": HANDLE, "deviceName": "spare", "deviceType": "desktop"}

        # A phrase whose checksum holds but which is not the account's.
        assert value(b.call("request_recovery_otp", {"handle": HANDLE})) is None
        code = server.control("sent_code", handle=HANDLE, purpose="recovery")["code"]
        wrong = Mnemonic("english").to_mnemonic(bytes(x ^ 0x55 for x in entropy))
        refused = b.call("recover_account", dict(recover, otpCode=code, phrase=wrong))
        assert refused["ok"] is False and "recovery escrow did not open" in json.dumps(refused), refused
        assert not (data_b / "self_cert.bin").exists()
        assert value(b.call("recovery_phrase_status")) == {"exists": False, "confirmed": False}

        mark = len(server.requests())
        assert value(b.call("request_recovery_otp", {"handle": HANDLE})) is None
        code = server.control("sent_code", handle=HANDLE, purpose="recovery")["code"]
        typed = "  " + words.upper().replace(" ", "  ", 2) + " "
        assert value(b.call("recover_account", dict(recover, otpCode=code, phrase=typed))) == aid
        assert value(b.call("recovery_phrase_status")) == {"exists": True, "confirmed": True}
        keys = keys_of(data_b, env_b)
        assert keys["account_seed"] == keys_of(data_a, env_a)["account_seed"]
        did = hashlib.sha256(keys["device_pub"]).hexdigest()
        # The background registration of the new device reaches the server.
        path = "/api/v1/accounts/%s/devices" % aid
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            seen = [e for e in server.requests()[mark:] if e.get("path") == path and did in e["body"]["text"]]
            if seen:
                break
            time.sleep(0.2)
        assert seen, [e.get("path") for e in server.requests()[mark:]]

        # A new phrase that cannot reach the server is not kept: B goes on
        # holding, and showing, the words the backup is under.
        writes = len([e for e in server.requests() if e.get("path") == "/api/v1/recovery/escrow"])
        value(b.call("set_server_url", {"url": "ws://127.0.0.1:9/ws"}))
        failed = b.call("reveal_recovery_phrase", {"newPhrase": True})
        assert failed["ok"] is False, failed
        value(b.call("set_server_url", {"url": url}))
        assert value(b.call("reveal_recovery_phrase")) == words
        assert len([e for e in server.requests() if e.get("path") == "/api/v1/recovery/escrow"]) == writes

        # B makes the account a new phrase; the server's escrow is now under it.
        # (Versions are Unix seconds: B's must pass the one A wrote.)
        stored = max(json.loads(e["body"]["text"])["blob_version"] for e in server.requests()
                     if e.get("path") == "/api/v1/recovery/escrow" and e["status"] < 300)
        while int(time.time()) <= stored:
            time.sleep(0.05)
        fresh = value(b.call("reveal_recovery_phrase", {"newPhrase": True}))
        assert len(fresh.split(" ")) == 12 and fresh != words
        assert value(b.call("recovery_phrase_status")) == {"exists": True, "confirmed": False}
        assert value(b.call("reveal_recovery_phrase")) == fresh
        b.close()

        # The escrow the server now keeps opens with the new words' entropy
        # only: the old words recover nothing.
        [last] = [e for e in server.requests() if e.get("path") == "/api/v1/recovery/escrow"
                  and e["status"] < 300][-1:]
        newest = base64.b64decode(json.loads(last["body"]["text"])["blob"], validate=True)
        assert open_blob(newest, bytes(Mnemonic("english").to_entropy(fresh))) == keys_of(data_a, env_a)["account_seed"]
        with pytest.raises(InvalidTag):
            open_blob(newest, entropy)

        # A, which still holds the old words, shows them again later: the
        # backup stays under B's new words (a reveal wrote it back before).
        while int(time.time()) <= json.loads(last["body"]["text"])["blob_version"]:
            time.sleep(0.05)
        writes = len([e for e in server.requests() if e.get("path") == "/api/v1/recovery/escrow"])
        a = Headless(headless_path, env_a, prefix=prefix)
        hosts.append(a)
        value(a.call("new_core", {"downloadDir": None}))
        value(a.call("set_server_url", {"url": url}))
        assert value(a.call("reveal_recovery_phrase")) == words
        assert len([e for e in server.requests() if e.get("path") == "/api/v1/recovery/escrow"]) == writes
        a.close()
    finally:
        for h in hosts:
            if h.proc.poll() is None:
                h.proc.kill()
                h.proc.wait()
            if any("AddressSanitizer" in line for line in h.stderr):
                pytest.fail("".join(h.stderr))

"""Through pn-headless on a seeded identity: the page's server commands
register the device on the test server's signalling WebSocket (exactly the
five upgrade headers, the register frame byte for byte, a proof the server
checks), a second foreground edge opens no second socket, and
clear_signal_server closes it. A refused URL and the commands before
new_core answer as the page expects."""

import base64
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from headless import Headless, headless_env, headless_path  # noqa: F401
from identity_files import keys_of
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

segment = segment_fixture("pnws")

SEED = bytes(range(32))


def raw_pub(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def wait_for(check, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.05)
    return check()


def ws_entries(server, **match):
    return [e for e in server.requests() if e.get("ws") and all(e.get(k) == v for k, v in match.items())]


def test_server_commands_register_the_device_once_and_clear_closes_it(segment, pn_server, pnctl_json,
                                                                        headless_path, headless_env):
    segment.up({"a": "10.77.0.1"})
    ns = segment.ns("a")
    data = headless_env["PN_DATA_HOME"] + "/pellun"
    info = pnctl_json("identity-create", data, SEED.hex(), "ws-a", "desktop", env=headless_env)
    device_id = info["device_id"]
    from pathlib import Path
    keys = keys_of(Path(data), headless_env)
    account = ed25519.Ed25519PrivateKey.from_private_bytes(keys["account_seed"])

    server = pn_server(netns=ns)
    aid = server.control("seed_account", account_pub=base64.b64encode(raw_pub(account)).decode())["account_id"]
    server.control("seed_device", account_id=aid, device_pub=base64.b64encode(keys["device_pub"]).decode())
    url = "ws://127.0.0.1:%d/ws" % server.port

    host = Headless(headless_path, headless_env, prefix=("ip", "netns", "exec", ns))
    try:
        early = host.call("set_server_url", {"url": url})
        assert early["ok"] is False and "new_core" in early["error"]["message"], early
        assert host.call("new_core", {"downloadDir": None})["ok"] is True

        for bad in ("https://127.0.0.1/ws", "WS://127.0.0.1/ws", " ws://x", "ws:/x", ""):
            reply = host.call("set_server_url", {"url": bad})
            assert reply["ok"] is False, bad
            assert reply["error"]["code"] == "InvalidArgument", reply
            assert reply["error"]["message"] == "server url must start with ws:// or wss://"
            assert reply["error"]["errorCode"] == "E-1001"

        assert host.call("set_server_url", {"url": url})["ok"] is True
        assert host.call("set_app_foreground", {"isForeground": True})["ok"] is True
        registered = wait_for(lambda: ws_entries(server, out='{"v":1,"t":"registered"}'))
        assert registered, server.requests()
        assert ws_entries(server, text='{"v":1,"t":"register","device_id":"%s"}' % device_id)
        assert ws_entries(server, device=device_id, proof="ok")

        status = host.call("server_link_status")
        assert status["ok"] is True
        assert list(status["value"]) == ["registered", "account_id", "handles", "username",
                                         "last_server_contact_secs", "last_friend_reconcile_secs", "revoked",
                                         "avatar", "primary", "server_live"]
        assert status["value"]["avatar"] is None
        assert host.call("recovery_phrase_status")["value"] == {"exists": False, "confirmed": False}

        assert host.call("set_app_foreground", {"isForeground": False})["ok"] is True
        assert host.call("set_app_foreground", {"isForeground": True})["ok"] is True
        time.sleep(1.0)
        assert len(ws_entries(server, out='{"v":1,"t":"registered"}')) == 1

        assert host.call("clear_signal_server")["ok"] is True
        assert wait_for(lambda: ws_entries(server, device=device_id, closed=True)), server.requests()
        upgrades = [e for e in server.requests() if not e.get("ws") and e.get("path") == "/ws"]
        assert len(upgrades) == 1, upgrades
        names = sorted(k for k, _ in upgrades[0]["headers"])
        assert names == ["Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Upgrade"], upgrades
        assert dict(upgrades[0]["headers"])["Host"] == "127.0.0.1:%d" % server.port
    finally:
        host.proc.kill()
        host.proc.wait()

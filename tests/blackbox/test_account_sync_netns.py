"""The page's account commands through pn-headless against the test server:
create_account, set_server_url and register_with_server register the device
(its payload checked under the account key), merge the roster's handle
records (a forged certificate and a forged revocation left out) and publish
the X25519 key; sync_now re-registers a forgotten device, opens sealed
values another device of the account pushed, pushes its own sealed, and
meets the server's field cap and a skewed clock; set_signal_server and the
rest refuse before an account or an address as the page expects."""

import base64
import hashlib
import json
import os
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from headless import Headless, headless_env, headless_path  # noqa: F401
from identity_files import keys_of
from netns import segment_fixture
from pn_test_server.canonical import canonical
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

segment = segment_fixture("pnas")

AVATAR_LABEL = b"pellun/profile-sync/v1"
GROUP_LABEL = b"pellun/group-sync/v1"
OTHER = "b" * 64
GOLDEN = Path(__file__).parent / "data" / "groups_synced.json.in"


def seal(seed, label, field, value):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(seed)
    nonce = os.urandom(12)
    blob = nonce + ChaCha20Poly1305(key).encrypt(nonce, json.dumps(value).encode(), label + b"\x00" + field.encode())
    return {"s": base64.b64encode(blob).decode()}


def open_sealed(seed, label, field, sealed):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(seed)
    blob = base64.b64decode(sealed["s"], validate=True)
    return json.loads(ChaCha20Poly1305(key).decrypt(blob[:12], blob[12:], label + b"\x00" + field.encode()))


def raw_pub(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def calls(server, mark):
    return [(e["method"], e["path"].rsplit("/", 1)[-1], e["status"]) for e in server.calls(mark)]


def body_of(entry):
    return json.loads(entry["body"]["text"])


@pytest.fixture
def account(segment, pn_server, headless_path, headless_env):
    segment.up({"a": "10.86.0.1"})
    ns = segment.ns("a")
    server = pn_server(netns=ns)
    host = Headless(headless_path, headless_env, prefix=("ip", "netns", "exec", ns))
    data = Path(headless_env["PN_DATA_HOME"]) / "pellun"
    try:
        assert host.call("new_core", {"downloadDir": None})["ok"] is True
        made = host.call("create_account", {"displayName": "laptop"})
        assert made == {"type": "reply", "id": made["id"], "ok": True, "value": None}, made
        keys = keys_of(data, headless_env)
        aid = hashlib.sha256(ed25519.Ed25519PrivateKey.from_private_bytes(keys["account_seed"]).public_key()
                             .public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)).hexdigest()
        did = hashlib.sha256(keys["device_pub"]).hexdigest()
        assert host.call("set_server_url", {"url": "ws://127.0.0.1:%d/ws" % server.port})["ok"] is True
        yield host, server, data, keys, aid, did
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()
        if any("AddressSanitizer" in line for line in host.stderr):
            pytest.fail("".join(host.stderr))


def forged_roster(aid):
    """One certificate and one revocation signed by a key that is not the account's."""
    forger = ed25519.Ed25519PrivateKey.generate()
    stranger = hashlib.sha256(b"stranger").hexdigest()
    cert = {"account_id": aid, "device_id": stranger, "device_pubkey": base64.b64encode(b"\x01" * 32).decode(),
            "enrolled_at": 1, "name": "forged", "type": "desktop", "v": 1}
    revocation = {"account_id": aid, "device_id": stranger, "revoked_at": 2, "roster_version": 1, "v": 1}
    sig = lambda p: base64.b64encode(forger.sign(canonical(p))).decode()  # noqa: E731
    return {"devices": [{"payload": cert, "sig": sig(cert)}],
            "revocations": [{"payload": revocation, "sig": sig(revocation)}],
            "handles": [{"kind": "email", "handle": "a@x.test", "primary": False},
                        {"kind": "username", "handle": "neo", "primary": False},
                        {"kind": "email", "handle": "b@x.test", "primary": True}]}


def test_register_verifies_the_roster_publishes_the_key_and_heals_once_forgotten(account):
    host, server, data, keys, aid, did = account
    server.control("roster_extra", account_id=aid, **forged_roster(aid))
    reply = host.call("register_with_server")
    assert reply["ok"] is True, reply
    status = reply["value"]
    assert list(status) == ["registered", "account_id", "handles", "username", "last_server_contact_secs",
                            "last_friend_reconcile_secs", "revoked", "avatar", "primary", "server_live"]
    assert status["registered"] is True and status["account_id"] == aid
    assert (status["handles"], status["username"], status["primary"]) == (["a@x.test", "b@x.test"], "neo", "b@x.test")

    log = server.requests()
    # The pass pulls before it pushes, then pulls what the push left.
    assert calls(server, 0) == [("POST", "accounts", 200), ("POST", "devices", 200), ("GET", "roster", 200),
                                ("GET", "fields", 200), ("PUT", "fields", 200), ("GET", "fields", 200)]
    registration = body_of(log[1])
    account_pub = ed25519.Ed25519PrivateKey.from_private_bytes(keys["account_seed"]).public_key()
    account_pub.verify(base64.b64decode(registration["sig"]), canonical(registration["payload"]))
    assert abs(registration["payload"]["enrolled_at"] - time.time()) < 600  # seconds, not milliseconds
    push = body_of(log[4])
    assert push["writer_device_id"] == did
    [x25519, vouch] = push["fields"]
    assert x25519["field"] == "x25519." + did and x25519["revision"] == 1
    assert x25519["value"] == base64.b64encode(keys["x25519_pub"]).decode()
    # Beside it the account's word for that key, which a sender checks before sealing to it.
    assert vouch["field"] == "x25519sig." + did and vouch["revision"] == 1
    account_pub.verify(base64.b64decode(vouch["value"]),
                       b"pellun/x25519-vouch/v1\0" + did.encode() + keys["x25519_pub"])
    pulled = json.loads(log[5]["answer"]["text"])["fields"]
    assert [(f["field"], f["revision"], f["writer"]) for f in pulled] == [("x25519." + did, 1, did),
                                                                          ("x25519sig." + did, 1, did)]

    # The one profile field is the system this device runs, told the
    # account's other devices once and pending until it goes out.
    text = (data / "server_link.json").read_text()
    profile = json.loads(text)["profile"]
    os_field = "device.%s.os" % did
    assert ({k: v["value"] for k, v in profile["fields"].items()}, profile["dirty"]) == ({os_field: "linux"}, [os_field])
    assert text == (
        '{"registered":true,"account_id":"%s","roster_version":1,"handles":["a@x.test","b@x.test"],'
        '"primary":"b@x.test","username":"neo","avatar":"","profile":%s,'
        '"revoked_device_ids":[],"revoked":false}' % (aid, json.dumps(profile, separators=(",", ":"))))

    mark = len(server.requests())
    server.control("fault", fault={"kind": "forget_device", "path": "/api/v1/sync/%s/fields" % aid})
    assert host.call("sync_now")["ok"] is True
    assert calls(server, mark) == [("GET", "fields", 401), ("POST", "accounts", 200), ("POST", "devices", 200),
                                   ("GET", "fields", 200), ("PUT", "fields", 200), ("GET", "fields", 200)]


def test_sealed_values_merge_both_ways_and_the_cap_and_clock_are_met(account):
    host, server, data, keys, aid, did = account
    assert host.call("register_with_server")["ok"] is True
    assert host.call("register_friend_listener")["ok"] is True
    seed = keys["account_seed"]
    now = int(time.time())
    avatar = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg=="
    group = {"name": "Family", "members": ["m1", "m2"], "owner": aid, "created_at": 1700000000}
    mine = {"field": "x25519." + did, "value": base64.b64encode(keys["x25519_pub"]).decode(), "revision": 1,
            "updated_at": now, "writer": did}
    server.control("set_fields", account_id=aid, fields=[
        mine,
        {"field": "profile.avatar", "value": seal(seed, AVATAR_LABEL, "profile.avatar", avatar), "revision": 1,
         "updated_at": now - 5, "writer": OTHER},
        {"field": "group.g7", "value": seal(seed, GROUP_LABEL, "group.g7", group), "revision": 4,
         "updated_at": 1700000001, "writer": OTHER},
        # Sealed for one group, moved to another's name.
        {"field": "group.g9", "value": seal(seed, GROUP_LABEL, "group.g8", group), "revision": 1,
         "updated_at": 1700000001, "writer": OTHER},
    ])
    assert host.call("sync_now")["ok"] is True
    assert [e["name"] for e in host.events] == ["onGroupsChanged"], host.events
    assert host.call("server_link_status")["value"]["avatar"] == avatar
    golden = GOLDEN.read_text().replace("OWNER", aid).replace("ACCOUNT", aid)
    assert (data / "groups.json").read_text() == golden
    # The log comes on standard error, read beside the answers: it may trail them.
    wanted = ("sealed group sync value did not open — dropping it", "field=group.g9",
              "dropping unmergeable synced group field")
    end = time.monotonic() + 10
    while not all(w in "".join(host.stderr) for w in wanted) and time.monotonic() < end:
        time.sleep(0.05)
    err = "".join(host.stderr)
    assert "sealed group sync value did not open — dropping it" in err and "field=group.g9" in err
    assert "dropping unmergeable synced group field" in err

    # The merged avatar is the other device's: it never goes back under this
    # one. This device's own avatar goes out sealed by it.
    mark = len(server.requests())
    assert host.call("sync_now")["ok"] is True
    [put] = [e for e in server.calls(mark) if e["method"] == "PUT"]
    assert [f["field"] for f in body_of(put)["fields"]] == ["x25519." + did, "x25519sig." + did]
    assert host.call("set_user_avatar_preset", {"presetId": "owl"})["ok"] is True
    mark = len(server.requests())
    assert host.call("sync_now")["ok"] is True
    [put] = [e for e in server.calls(mark) if e["method"] == "PUT"]
    sent = {f["field"]: f for f in body_of(put)["fields"]}
    assert open_sealed(seed, AVATAR_LABEL, "profile.avatar", sent["profile.avatar"]["value"]) == "preset:owl"
    avatar = "preset:owl"
    log_text = (Path(server.dir) / "requests.jsonl").read_text()
    assert avatar not in log_text and "Family" not in log_text and "iVBORw0KGgo" not in log_text
    # A registration keeps what the link holds besides its own members.
    again = host.call("register_with_server")
    assert again["ok"] is True and again["value"]["avatar"] == avatar, again

    # A server that holds 256 other names refuses the key; the pass still pulls.
    server.control("set_fields", account_id=aid, fields=[
        {"field": "device.d%03d.os" % i, "value": "linux", "revision": 1, "updated_at": now, "writer": OTHER}
        for i in range(256)])
    mark = len(server.requests())
    refused = host.call("sync_now")
    assert refused["ok"] is False, refused
    assert refused["error"]["message"].endswith("(sync_field_limit): the account holds too many synced fields"), refused
    assert calls(server, mark) == [("GET", "fields", 200), ("PUT", "fields", 409), ("GET", "fields", 200)]

    # A pull refused as stale by a clock an hour ahead is signed again at the server's time.
    server.control("set_fields", account_id=aid, fields=[mine])
    server.control("fault", fault={"kind": "clock_skew", "secs": 3600})
    mark = len(server.requests())
    assert host.call("sync_now")["ok"] is True
    assert calls(server, mark) == [("GET", "fields", 401), ("GET", "fields", 200), ("PUT", "fields", 200),
                                   ("GET", "fields", 401), ("GET", "fields", 200)]
    retry = server.requests()[-1]
    assert abs(int(dict(retry["headers"])["X-Timestamp"]) - (time.time() + 3600)) < 60


def test_the_commands_refuse_in_the_order_the_page_meets_them(segment, pn_server, headless_path, headless_env):
    segment.up({"a": "10.86.0.2"})
    server = pn_server(netns=segment.ns("a"))
    host = Headless(headless_path, headless_env, prefix=("ip", "netns", "exec", segment.ns("a")))
    try:
        assert host.call("new_core", {"downloadDir": None})["ok"] is True
        no_account = host.call("set_signal_server", {"url": "ws://127.0.0.1:9/ws"})
        assert no_account["error"]["code"] == "NoAccount", no_account
        def missing(reply):
            e = reply["error"]
            return e["code"] == "InvalidArgument" and e["message"].endswith(
                "no signal server configured; call set_signal_server")

        assert missing(host.call("sync_now"))
        assert host.call("create_account", {"displayName": ""})["ok"] is True
        again = host.call("create_account", {"displayName": "other"})
        assert again["error"]["code"] == "AccountExists", again
        assert again["error"]["message"] == "an account is already provisioned on this device"
        assert missing(host.call("register_with_server"))
        for url, text in (("http://127.0.0.1/ws", "signal: url scheme must be wss:// (ws:// only to loopback): %s"),
                          ("ws://10.86.0.9/ws", "signal: refusing plaintext ws:// to a non-loopback host; use wss:// (%s)")):
            refused = host.call("set_signal_server", {"url": url})["error"]
            assert refused["code"] == "Protocol" and refused["message"].endswith(text % url), refused
        assert missing(host.call("register_with_server"))  # nothing was stored
        assert server.requests() == []
        # The signalling server knows registered devices only.
        keys = keys_of(Path(headless_env["PN_DATA_HOME"]) / "pellun", headless_env)
        account_pub = raw_pub(ed25519.Ed25519PrivateKey.from_private_bytes(keys["account_seed"]))
        aid = server.control("seed_account", account_pub=base64.b64encode(account_pub).decode())["account_id"]
        server.control("seed_device", account_id=aid, device_pub=base64.b64encode(keys["device_pub"]).decode())
        started = host.call("set_signal_server", {"url": "ws://127.0.0.1:%d/ws" % server.port})
        assert started["ok"] is True, started
        assert host.call("register_with_server")["value"]["registered"] is True
    finally:
        host.proc.kill()
        host.proc.wait()

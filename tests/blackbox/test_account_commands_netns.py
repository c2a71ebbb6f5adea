"""The page's account commands through pn-headless against the test server:
the server roster with verified and forged revocations, a revocation by
device key and the usage read; e-mail handles confirmed with the server's
codes, the primary and its removal; the account deleted with a code; the
sign-out racing its budget on the injected clock, and offline; the discard
refusing in its order over prepared data directories, and the wipe; the
username claimed lower-cased under the account key and looked up again; the
presence heartbeat started and stopped."""

import base64
import hashlib
import json
import time
from pathlib import Path

import cbor2
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from headless import Headless, headless_env, headless_path  # noqa: F401
from identity_files import keys_of
from netns import segment_fixture
from pn_test_server.canonical import canonical
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

segment = segment_fixture("pnac")

OFFLINE = "server transport error: offline: this device reports no route to the internet"
BUDGET = "sign-out revocation budget exhausted"


def raw_pub(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def b64(raw):
    return base64.b64encode(raw).decode()


class Device:
    """One pn-headless in the test's namespace over one data directory."""

    def __init__(self, path, env, ns, data):
        self.path, self.env, self.ns, self.data = path, env, ns, data
        self.host = None

    def start(self, **extra_env):
        self.host = Headless(self.path, {**self.env, **extra_env}, prefix=("ip", "netns", "exec", self.ns))
        assert self.host.call("new_core", {"downloadDir": None})["ok"] is True

    def stop(self):
        if self.host is not None and self.host.proc.poll() is None:
            assert self.host.close() == 0
        if self.host is not None and any("AddressSanitizer" in line for line in self.host.stderr):
            pytest.fail("".join(self.host.stderr))

    def kill(self):
        if self.host is not None and self.host.proc.poll() is None:
            self.host.proc.kill()
            self.host.proc.wait()

    def call(self, cmd, args=None, **kw):
        return self.host.call(cmd, args, **kw)

    def ok(self, cmd, args=None):
        reply = self.call(cmd, args)
        assert reply["ok"] is True, (cmd, reply)
        return reply["value"]

    def err(self, cmd, args=None):
        reply = self.call(cmd, args)
        assert reply["ok"] is False, (cmd, reply)
        return reply["error"]


@pytest.fixture
def device(segment, headless_path, headless_env):
    segment.up({"a": "10.87.0.1"})
    data = Path(headless_env["PN_DATA_HOME"]) / "pellun"
    d = Device(headless_path, headless_env, segment.ns("a"), data)
    try:
        yield d
    finally:
        d.kill()


def make_account(d, server=None):
    """A new account on the device (registered when a server is given):
    (account private key, account id, device id)."""
    assert d.ok("create_account", {"displayName": "laptop"}) is None
    keys = keys_of(d.data, d.env)
    account = ed25519.Ed25519PrivateKey.from_private_bytes(keys["account_seed"])
    aid = hashlib.sha256(raw_pub(account)).hexdigest()
    did = hashlib.sha256(keys["device_pub"]).hexdigest()
    if server is not None:
        assert d.ok("set_server_url", {"url": "ws://127.0.0.1:%d/ws" % server.port}) is None
        d.ok("register_with_server")
    return account, aid, did


def server_cert(account, aid, pub, name):
    payload = {"account_id": aid, "device_id": hashlib.sha256(pub).hexdigest(), "device_pubkey": b64(pub),
               "enrolled_at": 1_700_000_000, "name": name, "type": "desktop", "v": 1}
    return {"payload": payload, "sig": b64(account.sign(canonical(payload)))}


def revocation(signer, aid, device_id):
    payload = {"account_id": aid, "device_id": device_id, "revoked_at": 1_700_000_100, "roster_version": 1, "v": 1}
    return {"payload": payload, "sig": b64(signer.sign(canonical(payload)))}


def sibling_cert(account, name):
    """A device certificate of another device of the account: (body, sig, id)."""
    pub = raw_pub(ed25519.Ed25519PrivateKey.generate())
    body = cbor2.dumps({"v": 1, "aid": raw_pub(account), "did": pub, "name": name, "type": "desktop",
                        "enrolled": 1_700_000_000_000})
    return body, account.sign(body), hashlib.sha256(pub).hexdigest()


def posted(server, suffix):
    return [json.loads(e["body"]["text"]) for e in server.calls() if e["path"].endswith(suffix)]


def link_file(d):
    return json.loads((d.data / "server_link.json").read_text())


# ---- roster, revocation, usage ---------------------------------------------------


def test_roster_marks_only_verified_revocations_and_revokes_by_device_key(device, pn_server):
    server = pn_server(netns=device.ns)
    device.start()
    account, aid, did = make_account(device, server)
    forger = ed25519.Ed25519PrivateKey.generate()
    b = server_cert(account, aid, raw_pub(ed25519.Ed25519PrivateKey.generate()), "desk")
    c = server_cert(account, aid, raw_pub(ed25519.Ed25519PrivateKey.generate()), "phone")
    b_id, c_id = b["payload"]["device_id"], c["payload"]["device_id"]
    server.control("roster_extra", account_id=aid, devices=[b, c],
                   revocations=[revocation(account, aid, b_id), revocation(forger, aid, c_id)])

    roster = device.ok("get_server_roster")
    assert roster == [
        {"deviceId": did, "name": "laptop", "deviceType": "desktop", "revoked": False, "isSelf": True},
        {"deviceId": b_id, "name": "desk", "deviceType": "desktop", "revoked": True, "isSelf": False},
        {"deviceId": c_id, "name": "phone", "deviceType": "desktop", "revoked": False, "isSelf": False},
    ], roster
    # The verified revocation reached the stored link; the forged one did not.
    assert link_file(device)["revoked_device_ids"] == [b_id]

    # The usage of another account is refused; this account's is answered as served.
    usage_path = "/api/v1/accounts/%s/usage" % aid
    other = "c" * 64
    server.control("fault", fault={"kind": "answer", "path": usage_path, "body": {
        "account_id": other, "plan": {"plan_id": "free"}, "month": "2026-12", "usage": []}})
    error = device.err("account_usage")
    assert (error["code"], error["message"]) == ("Internal", "server returned account id %s, expected %s" % (other, aid))
    usage = device.ok("account_usage")
    assert list(usage) == ["account_id", "plan_id", "month", "lanes"] and usage["account_id"] == aid, usage
    assert [lane["lane"] for lane in usage["lanes"]] == ["mailbox", "share"]

    # The device's public key in hex names the device by its id; the account key signs it.
    keys = keys_of(device.data, device.env)
    version = device.ok("revoke_device_on_server", {"deviceId": keys["device_pub"].hex()})
    assert isinstance(version, int) and version > 0
    [sent] = posted(server, "/devices/%s/revoke" % did)
    assert sent["payload"]["device_id"] == did and sent["payload"]["account_id"] == aid
    account.public_key().verify(base64.b64decode(sent["sig"]), canonical(sent["payload"]))
    assert device.err("revoke_device_on_server", {"deviceId": 7}).startswith("invalid args `deviceId`")
    device.stop()


# ---- handles and deletion ----------------------------------------------------------


def test_handles_are_confirmed_made_primary_removed_and_the_account_deleted(device, pn_server):
    server = pn_server(netns=device.ns)
    device.start()
    account, aid, did = make_account(device, server)
    pub = account.public_key()
    p, x, y = " Ann@Example.org ", "x@example.org", "y@example.org"

    assert device.ok("request_handle_otp", {"email": p}) is None
    code = server.control("sent_code", handle=p, purpose="verify")["code"]
    wrong = "%06d" % ((int(code) + 1) % 1_000_000)
    before = link_file(device) if (device.data / "server_link.json").exists() else None
    error = device.err("verify_handle_otp", {"email": p, "code": wrong})
    assert error["errorCode"] == "E-5C05", error
    assert (link_file(device) if before is not None else None) == before

    for h in (p, x, y):
        if h != p:
            assert device.ok("request_handle_otp", {"email": h}) is None
        status = device.ok("verify_handle_otp", {"email": h, "code": server.control("sent_code", handle=h,
                                                                                     purpose="verify")["code"]})
        assert status["handles"][-1] == h
    assert list(status) == ["registered", "account_id", "handles", "username", "last_server_contact_secs",
                            "last_friend_reconcile_secs", "revoked", "avatar", "primary", "server_live"]
    assert (status["handles"], status["primary"]) == ([p, x, y], None)
    for body in posted(server, "/otp/verify"):
        statement = {"account_id": aid, "handle": body["handle"], "purpose": "verify", "v": 1}
        pub.verify(base64.b64decode(body["sig"]), canonical(statement))
    assert link_file(device)["profile"]["fields"]["profile.emails"]["value"] == json.dumps([p, x, y],
                                                                                           separators=(",", ":"))

    # Primary: the code goes to the server's current primary (the first confirmed).
    assert device.ok("request_change_primary_otp", {"email": p}) is None
    status = device.ok("set_primary_handle", {"email": p, "code": server.control(
        "sent_code", handle=p, purpose="change_primary")["code"]})
    assert (status["handles"], status["primary"]) == ([p, x, y], p)
    [body] = posted(server, "/directory/primary")
    statement = {"account_id": aid, "handle": p, "purpose": "set_primary", "ts": body["ts"], "v": 2}
    pub.verify(base64.b64decode(body["sig"]), canonical(statement))

    assert device.ok("request_remove_handle_otp", {"email": p}) is None
    status = device.ok("remove_handle", {"email": p, "code": server.control(
        "sent_code", handle=p, purpose="remove_handle")["code"]})
    assert (status["handles"], status["primary"]) == ([x, y], x)
    assert device.ok("server_link_status")["primary"] == x
    assert device.ok("resolve_handle", {"email": y}) == aid

    # Deletion: a wrong code changes nothing here; the right one answers the receipt and wipes.
    assert device.ok("request_delete_account_otp", {"email": x}) is None
    code = server.control("sent_code", handle=x, purpose="delete_account")["code"]
    kept = {n: (device.data / n).read_bytes() for n in ("keystore.bin", "server_link.json", "roster.bin")}
    error = device.err("delete_account", {"code": "%06d" % ((int(code) + 1) % 1_000_000)})
    assert error["errorCode"] == "E-5C05", error
    assert {n: (device.data / n).read_bytes() for n in kept} == kept and device.ok("has_account") is True
    receipt = device.ok("delete_account", {"code": code})
    assert list(receipt) == ["receipt_id", "deleted_at", "tables_purged"] and receipt["receipt_id"].startswith("del-")
    assert device.ok("has_account") is False
    for name in ("keystore.bin", "server_link.json", "roster.bin"):
        assert not (device.data / name).exists(), name
    device.stop()


# ---- sign-out --------------------------------------------------------------------------


def test_sign_out_runs_out_of_budget_on_the_first_device_and_still_wipes(device, pn_server, pnctl_json):
    server = pn_server(netns=device.ns)
    device.start()
    account, aid, did = make_account(device)
    device.stop()
    siblings = [sibling_cert(account, n) for n in ("desk", "phone")]
    for body, sig, _ in siblings:
        pnctl_json("roster-add-cert", str(device.data), body.hex(), sig.hex(), env=device.env)
    (device.data / "contacts.json").write_text(json.dumps({"fields": {}, "owner_account": aid}))

    device.start(PN_HEADLESS_MANUAL_CLOCK="1")
    assert device.ok("set_server_url", {"url": "ws://127.0.0.1:%d/ws" % server.port}) is None
    device.ok("register_with_server")
    others = sorted(s[2] for s in siblings)
    server.control("fault", fault={"kind": "delay", "secs": 60,
                                   "path": "/api/v1/accounts/%s/devices/%s/revoke" % (aid, others[0])})
    call = device.host.invoke("sign_out_everywhere")
    # Virtual time passes while the first revocation waits on the server.
    for i in range(200):
        if call in device.host.replies:
            break
        device.host.send({"id": "clock-%d" % i, "op": "clock", "advance_ms": 500})
        device.host.reply("clock-%d" % i, timeout=30)
        time.sleep(0.05)
    reply = device.host.reply(call, timeout=30)
    assert reply["ok"] is True, reply
    assert reply["value"] == {"revoked": [], "not_revoked": [others[0], others[1], did], "detail": BUDGET}
    sent = [e["path"] for e in server.calls() if e["path"].endswith("/revoke")]
    assert sent == [], sent  # the later devices were never sent (the first still waits)
    for name in ("keystore.bin", "contacts.json", "server_link.json"):
        assert not (device.data / name).exists(), name
    assert (device.data / "self_cert.bin").exists()
    assert device.ok("has_account") is False
    device.stop()


def test_sign_out_offline_reports_the_offline_text_and_wipes(device, pn_server):
    server = pn_server(netns=device.ns)
    device.start()
    account, aid, did = make_account(device, server)
    (device.data / "contacts.json").write_text(json.dumps({"fields": {}, "owner_account": aid}))
    device.host.send({"id": "cost", "op": "net_cost", "reading": 3})
    assert device.host.reply("cost")["value"] == {"cost": 3}
    assert device.ok("sign_out_everywhere") == {"revoked": [], "not_revoked": [did], "detail": OFFLINE}
    for name in ("keystore.bin", "contacts.json", "server_link.json"):
        assert not (device.data / name).exists(), name
    assert (device.data / "self_cert.bin").exists()
    assert device.err("sign_out_everywhere")["code"] == "NoAccount"
    device.stop()


# ---- username, presence ------------------------------------------------------------


def test_username_is_claimed_lower_cased_and_resolved_and_the_heartbeat_pings(device, pn_server):
    server = pn_server(netns=device.ns)
    device.start()
    # Without a server address there is nothing to ping.
    assert device.err("start_presence_heartbeat")["code"] == "InvalidArgument"
    account, aid, did = make_account(device, server)

    # Every letter is lowered, not only ASCII ones; the server judges the name.
    refused = device.err("claim_username", {"handle": "ÄDA"})
    assert "username invalid: " in refused["message"], refused
    assert device.ok("server_link_status")["username"] == ""
    assert device.ok("claim_username", {"handle": "Sam_Two"}) is None
    claims = posted(server, "/username/claim")
    assert [c["handle"] for c in claims] == ["äda", "sam_two"]
    for c in claims:
        assert c["account_id"] == aid and set(c) == {"account_id", "handle", "sig"}
        account.public_key().verify(base64.b64decode(c["sig"]),
                                    canonical({"account_id": aid, "handle": c["handle"], "purpose": "claim_username",
                                               "v": 1}))
    assert device.ok("server_link_status")["username"] == "sam_two"
    assert link_file(device)["profile"]["fields"]["profile.username"]["value"] == "sam_two"

    assert device.ok("resolve_user", {"handle": "sam_two"}) == aid
    missing = device.err("resolve_user", {"handle": "nobody"})
    assert "handle not verified: " in missing["message"], missing
    # A later registration reads the name back from the roster.
    assert device.ok("register_with_server")["username"] == "sam_two"

    assert device.ok("start_presence_heartbeat") is None
    assert device.ok("start_presence_heartbeat") is None
    # The first beat goes out at once; its answer makes the link live.
    deadline = time.monotonic() + 20
    while not device.ok("server_link_status")["server_live"]:
        assert time.monotonic() < deadline, "no answered presence ping"
        time.sleep(0.2)
    assert [e["status"] for e in server.calls() if e["path"] == "/api/v1/presence/ping"][:1] == [200]
    assert device.ok("stop_presence_heartbeat") is None
    assert device.ok("stop_presence_heartbeat") is None

    # Once the server said this device was removed, nothing beats again.
    server.control("fault", fault={"kind": "revoke", "device_id": did})
    assert device.err("register_with_server")["code"] == "CertInvalid"
    refused = device.err("start_presence_heartbeat")
    assert refused["code"] == "CertInvalid" and refused["message"].endswith("this device was removed from the account"), refused
    device.stop()

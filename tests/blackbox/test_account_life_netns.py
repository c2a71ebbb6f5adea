"""The account's life across its devices, each a pn-headless against the
test server, every device after the first joined by recovery from the
phrase as a user does it: an avatar edited on two devices converges on the
newer value whichever edits and syncs first; a device joined by recovery
learns its siblings from the verified server roster; a device parked as
revoked signs nothing with the account key; and a saved link damaged while
the program was closed stops the discard."""

import base64
import hashlib
import json
import time

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from headless import headless_path  # noqa: F401 (fixture)
from identity_files import keys_of
from instances import Instance
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

segment = segment_fixture("pnlv")
HANDLE = "owner@example.org"
REVOKED = "device revoked: this device was removed from the account"
AVATAR_LABEL = b"pellun/profile-sync/v1"


def open_avatar(seed, sealed):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=AVATAR_LABEL).derive(seed)
    blob = base64.b64decode(sealed["s"], validate=True)
    return json.loads(ChaCha20Poly1305(key).decrypt(blob[:12], blob[12:], AVATAR_LABEL + b"\x00profile.avatar"))


def wait_until(ok, what, timeout=60):
    end = time.monotonic() + timeout
    while not ok():
        assert time.monotonic() < end, what()
        time.sleep(0.2)


class Account:
    """Devices of one account in the namespace `ns`, the first made with
    create_account, the others recovered from its phrase."""

    def __init__(self, headless_path, ns, server, root, env=None):
        self.headless_path, self.ns, self.server, self.root = headless_path, ns, server, root
        self.url = "ws://127.0.0.1:%d/ws" % server.port
        self.env = dict(env or {})
        self.devices = []
        self.words = None

    def launch(self, name):
        d = Instance(self.headless_path, self.ns, "127.0.0.1", self.root / name, env=self.env)
        self.devices.append(d)
        assert d.ok("new_core") is None
        assert d.ok("set_server_url", {"url": self.url}) is None
        return d

    def create(self, d):
        assert d.ok("create_account", {"displayName": "first"}) is None
        assert d.ok("register_with_server")["registered"] is True
        assert d.ok("request_handle_otp", {"email": HANDLE}) is None
        code = self.server.control("sent_code", handle=HANDLE, purpose="verify")["code"]
        assert HANDLE in d.ok("verify_handle_otp", {"email": HANDLE, "code": code})["handles"]
        self.words = d.ok("reveal_recovery_phrase")

    def recover(self, d, name):
        assert d.ok("request_recovery_otp", {"handle": HANDLE}) is None
        code = self.server.control("sent_code", handle=HANDLE, purpose="recovery")["code"]
        args = {"handle": HANDLE, "deviceName": name, "deviceType": "desktop", "otpCode": code, "phrase": self.words}
        assert d.ok("recover_account", args) == self.devices[0].ok("get_account_id")
        # The registration that follows a recovery runs on a thread of its own.
        wait_until(lambda: d.ok("server_link_status")["registered"] is True,
                   lambda: ("never registered", d.ok("server_link_status")))

    def stop(self):
        for d in self.devices:
            d.stop()


@pytest.fixture
def one_ns(segment, pn_server, headless_path, tmp_path):  # noqa: F811
    segment.up({"a": "10.93.0.1"})
    server = pn_server(netns=segment.ns("a"))
    acc = Account(headless_path, segment.ns("a"), server, tmp_path)
    try:
        yield acc
    finally:
        acc.stop()


def roster_ids(d):
    return sorted(r["deviceId"] for r in d.ok("list_devices"))


def clock(d, ms):
    d.host.send({"id": "clock", "op": "clock", "advance_ms": ms})
    assert d.host.reply("clock", timeout=30)["ok"] is True


def test_an_avatar_edited_on_two_devices_ends_newer_everywhere(one_ns):
    acc = one_ns
    # Both clocks are manual and started together, so each edit's time is the test's.
    acc.env["PN_HEADLESS_MANUAL_CLOCK"] = "1"
    a, b = acc.launch("a"), acc.launch("b")
    acc.create(a)
    acc.recover(b, "second")
    ids = {"a": a.ok("get_device_id"), "b": b.ok("get_device_id")}
    devices = {"a": a, "b": b}
    seed = keys_of(a.home / "data" / "pellun", a.env)["account_seed"]

    # (who edits first, so older; the order the devices sync in)
    table = [("b", "aba"), ("b", "bab"), ("a", "aba"), ("a", "bab")]
    for n, (older, order) in enumerate(table):
        newer = "a" if older == "b" else "b"
        for who in (older, newer):
            for d in (a, b):
                clock(d, 10_000)
            assert devices[who].ok("set_user_avatar_preset", {"presetId": "p%d-%s" % (n, who)}) is None
        for who in order:
            assert devices[who].ok("sync_now") is None
        want = "preset:p%d-%s" % (n, newer)
        got = {who: d.ok("server_link_status")["avatar"] for who, d in devices.items()}
        assert got == {"a": want, "b": want}, (n, older, order, got)
        [held] = [f for f in acc.server.control("fields", account_id=a.ok("get_account_id"))["fields"]
                  if f["field"] == "profile.avatar"]
        assert held["writer"] == ids[newer], (n, older, order)
        assert open_avatar(seed, held["value"]) == want


def test_devices_joined_by_recovery_learn_their_siblings(one_ns):
    acc = one_ns
    a, b, c = acc.launch("a"), acc.launch("b"), acc.launch("c")
    acc.create(a)
    acc.recover(b, "second")
    acc.recover(c, "third")
    ids = sorted(d.ok("get_device_id") for d in (a, b, c))
    # What the page does before it shows the account's devices.
    for d in (a, b):
        assert sorted(r["deviceId"] for r in d.ok("get_server_roster")) == ids
    for d in (a, b, c):
        assert roster_ids(d) == ids, d.home.name
    # The roster this device keeps is what its same-account answers follow:
    # an avatar for a sibling is one of this account's devices now.
    assert b.ok("set_device_avatar_preset", {"deviceId": a.ok("get_device_id"), "presetId": "fox"}) is None

    # So a device that joined by recovery can be removed: the account key is rotated.
    a_id, c_id = a.ok("get_device_id"), c.ok("get_device_id")
    before = a.ok("get_account_id")
    for args, code, message in [({"deviceId": a_id}, "InvalidArgument", "cannot remove self (use wipe_account)"),
                                ({"deviceId": c_id.upper()}, "UnknownDevice", "unknown device: " + c_id.upper())]:
        error = a.call("remove_device", args)["error"]
        assert (error["code"], error["message"]) == (code, message), error
    after = a.ok("remove_device", {"deviceId": c_id})
    assert after != before and a.ok("get_account_id") == after
    assert c_id not in roster_ids(a)


def test_two_removals_of_one_device_side_by_side_rotate_once(one_ns):
    acc = one_ns
    a, c = acc.launch("a"), acc.launch("c")
    acc.create(a)
    acc.recover(c, "third")
    c_id = c.ok("get_device_id")
    # What the page does before it shows the account's devices.
    assert c_id in [r["deviceId"] for r in a.ok("get_server_roster")]
    assert c_id in roster_ids(a)
    before = a.ok("get_account_id")
    # Both asked before either answers; whichever takes the removal first
    # rotates, and the other then finds the device gone.
    calls = [a.host.invoke("remove_device", {"deviceId": c_id}) for _ in range(2)]
    replies = [a.host.reply(n, timeout=180) for n in calls]
    done = [r["value"] for r in replies if r["ok"] is True]
    refused = [r["error"] for r in replies if r["ok"] is False]
    assert len(done) == 1 and len(refused) == 1, replies
    assert (refused[0]["code"], refused[0]["message"]) == ("UnknownDevice", "unknown device: " + c_id), refused
    # One rotation: the account key the answer named is still the account's.
    assert done[0] != before and a.ok("get_account_id") == done[0]
    assert c_id not in roster_ids(a)


def test_a_parked_device_signs_nothing_with_the_account_key(one_ns):
    acc = one_ns
    a, b = acc.launch("a"), acc.launch("b")
    acc.create(a)
    acc.recover(b, "second")
    a_id, b_id = a.ok("get_device_id"), b.ok("get_device_id")
    assert isinstance(a.ok("revoke_device_on_server", {"deviceId": b_id}), int)
    error = b.call("sync_now")["error"]
    assert b.ok("server_link_status")["revoked"] is True, error
    mark = len(acc.server.requests())
    for cmd, args in [("revoke_device_on_server", {"deviceId": a_id}),
                      ("request_delete_account_otp", {"email": HANDLE}),
                      ("request_change_primary_otp", {"email": HANDLE}),
                      ("request_remove_handle_otp", {"email": HANDLE}),
                      ("register_with_server", None)]:
        reply = b.call(cmd, args)
        assert reply["ok"] is False and reply["error"]["code"] == "CertInvalid", (cmd, reply)
        assert reply["error"]["message"] == REVOKED, (cmd, reply)
    # (The signalling connection is the device's own and may reconnect at any
    # time, with its heartbeat; none of it is signed with the account key.)
    background = {"/ws", "/api/v1/presence/ping", "/api/v1/turn/credentials"}
    assert [r for r in acc.server.requests()[mark:] if not r.get("ws") and r.get("path") not in background] == []
    # A was never revoked: the server still lists it, and only B as revoked.
    roster = {r["deviceId"]: r["revoked"] for r in a.ok("get_server_roster")}
    assert roster.get(a_id) is False and roster.get(b_id, True) is True, roster


def test_a_link_damaged_while_closed_stops_the_discard(one_ns):
    acc = one_ns
    a = acc.launch("a")
    acc.create(a)
    a.stop()
    data = a.home / "data" / "pellun"
    link = data / "server_link.json"
    damaged = link.read_bytes()[: len(link.read_bytes()) // 2]
    link.write_bytes(damaged)
    a.launch()
    assert a.ok("new_core") is None
    reply = a.call("discard_unclaimed_account")
    assert reply["ok"] is False, reply
    assert reply["error"]["message"] == "account is not discardable: unreadable saved account state"
    # The warning reaches stderr on the reader's thread.
    wait_until(lambda: "discard refused: server_link.json could not be read" in "".join(a.host.stderr),
               lambda: "no discard warning", 10)
    assert a.ok("has_account") is True
    # The damaged copy is kept aside; nothing else is removed.
    assert (data / "server_link.json.corrupt").read_bytes() == damaged
    for name in ("keystore.bin", "roster.bin", "server_link.json"):
        assert (data / name).exists(), name
    # Signing out here takes the set-aside copy with the account.
    assert a.ok("wipe_account") is None
    assert not (data / "server_link.json.corrupt").exists()


def test_a_link_deleted_while_closed_does_not_let_the_discard_wipe_a_claimed_account(one_ns):
    acc = one_ns
    a = acc.launch("a")
    acc.create(a)
    a.stop()
    data = a.home / "data" / "pellun"
    (data / "server_link.json").unlink()
    a.launch()
    assert a.ok("new_core") is None
    assert a.ok("set_server_url", {"url": acc.url}) is None
    # The server still holds the verified address: nothing is wiped.
    reply = a.call("discard_unclaimed_account")
    assert reply["ok"] is False and reply["error"]["message"] == "account is not discardable: a claimed email", reply
    assert a.ok("has_account") is True and (data / "keystore.bin").exists()
    # A server that answers with an error tells nothing: nothing is wiped either.
    acc.server.control("fault", fault={"kind": "answer", "path": "/api/v1/accounts/", "status": 500,
                                       "body": {"error": {"code": "internal", "msg": "injected"}}})
    reply = a.call("discard_unclaimed_account")
    assert reply["ok"] is False, reply
    assert reply["error"]["message"] == "account is not discardable: unreadable saved account state", reply
    assert a.ok("has_account") is True

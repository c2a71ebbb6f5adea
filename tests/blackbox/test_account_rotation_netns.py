"""An account rotated by removing a device reaches the account server under
its new key. A made the account; B and C joined it by recovery from A's
phrase, each a pn-headless in a namespace of its own, the TLS test server in
another. A removes C: A and B register under the new account (the server
refuses a device another account still holds), sync and reach each other
there (and, the server gone, by profile gossip); C, left with the old key
only, is refused as revoked; the link
status never names an account the device is not on; and a fresh device
recovering from the phrase joins the new account, not the old one whose key
C holds. A sibling away during the removal finds the rotation on the
account server when it comes back, off the LAN, and registers under the new
key. Needs root for `ip netns`."""

import json
import time

from headless import headless_path  # noqa: F401 (fixture)
from identity_files import keys_of
from instances import Instance
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

segment = segment_fixture("pnrt")
ADDR = {"a": "10.88.0.1", "b": "10.88.0.2", "c": "10.88.0.3", "d": "10.88.0.4", "s": "10.88.0.5"}
HANDLE = "owner@example.org"
STALE = "recovery escrow not updated: the server holds a newer backup"
REVOKED = "device revoked: this device was removed from the account"


def wait_until(ok, what, timeout=60):
    end = time.monotonic() + timeout
    while not ok():
        assert time.monotonic() < end, what()
        time.sleep(0.3)


class Devices:
    def __init__(self, segment, server, headless_path, tmp_path):
        self.segment, self.server, self.headless_path, self.tmp_path = segment, server, headless_path, tmp_path
        self.url = "wss://%s:%d/ws" % (ADDR["s"], server.port)
        self.env = {"SSL_CERT_FILE": server.ca.ca_file}
        self.made = []
        self.words = None

    def start(self, name, ns):
        d = Instance(self.headless_path, self.segment.ns(ns), ADDR[ns], self.tmp_path / name, env=self.env)
        self.made.append(d)
        d.start()
        assert d.ok("set_server_url", {"url": self.url}) is None
        return d

    def create(self, d):
        assert d.ok("create_account", {"displayName": "desk"}) is None
        assert d.ok("register_with_server")["registered"] is True
        self.verify_handle(d)
        self.words = d.ok("reveal_recovery_phrase")

    def verify_handle(self, d):
        assert d.ok("request_handle_otp", {"email": HANDLE}) is None
        code = self.server.control("sent_code", handle=HANDLE, purpose="verify")["code"]
        assert HANDLE in d.ok("verify_handle_otp", {"email": HANDLE, "code": code})["handles"]

    def recover(self, d, name):
        assert d.ok("request_recovery_otp", {"handle": HANDLE}) is None
        code = self.server.control("sent_code", handle=HANDLE, purpose="recovery")["code"]
        args = {"handle": HANDLE, "deviceName": name, "deviceType": "desktop", "otpCode": code, "phrase": self.words}
        account = d.ok("recover_account", args)
        # The registration that follows a recovery runs on a thread of its own.
        wait_until(lambda: d.ok("server_link_status")["registered"] is True,
                   lambda: ("never registered", name, d.ok("server_link_status")))
        return account

    def stop(self):
        for d in self.made:
            d.stop()


def profile_field(d, name):
    path = d.home / "data" / "pellun" / "server_link.json"
    fields = json.loads(path.read_text())["profile"]["fields"] if path.exists() else {}
    return fields.get(name, {}).get("value")


def linked(d):
    s = d.ok("server_link_status")
    return s["registered"], s["account_id"]


def three_devices(devs):
    """A with the account and its phrase, B and C recovered from it, A and B
    on the local network, each knowing the three: (a, b, c)."""
    a, b, c = devs.start("a", "a"), devs.start("b", "b"), devs.start("c", "c")
    devs.create(a)
    old = a.ok("get_account_id")
    assert devs.recover(b, "second") == old
    assert devs.recover(c, "third") == old
    ids = sorted(d.ok("get_device_id") for d in (a, b, c))
    # What the page does before it shows the account's devices.
    for d in (a, b):
        assert sorted(r["deviceId"] for r in d.ok("get_server_roster")) == ids
    for d in (a, b):
        on_lan(d)
    # They have been on the local network together a while when the user
    # removes C: their first greeting is long over.
    a_id, b_id = a.ok("get_device_id"), b.ok("get_device_id")
    for d, other in ((a, b_id), (b, a_id)):
        wait_until(lambda d=d, other=other: any(r.get("device_id") == other and r.get("on_lan")
                                                for r in d.ok("list_unified_devices")),
                   lambda d=d: ("never met on the LAN", d.ok("list_unified_devices")))
    time.sleep(3)
    return a, b, c


def on_lan(d):
    """The page's nearby road: the receiver, visibility, discovery, the scan."""
    assert d.ok("start_receiver") is None
    assert d.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
    assert d.ok("start_discovery") is None
    assert d.ok("start_nearby_discovery") is None


def test_a_rotated_account_reaches_the_server_under_its_new_key(segment, pn_server, headless_path, tmp_path):  # noqa: F811
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    devs = Devices(segment, server, headless_path, tmp_path)
    try:
        a, b, c = three_devices(devs)
        old = a.ok("get_account_id")
        a_id, b_id, c_id = (d.ok("get_device_id") for d in (a, b, c))
        old_seed = keys_of(a.home / "data" / "pellun", a.env)["account_seed"]

        new = a.ok("remove_device", {"deviceId": c_id})
        assert new != old and a.ok("get_account_id") == new
        # The link names the account the device is on from the first moment,
        # registered only once the server took it there.
        assert linked(a)[1] == new, a.ok("server_link_status")
        # Both are registered there within 30 s of the removal.
        removed_at = time.monotonic()
        wait_until(lambda: linked(a) == (True, new),
                   lambda: ("A never registered under the new account", a.ok("server_link_status"),
                            "".join(a.host.stderr[-30:])), 30)
        wait_until(lambda: b.ok("get_account_id") == new,
                   lambda: ("B never took the rotation", "".join(b.host.stderr[-30:])), 30)
        # B installs in the background: its key store takes the new seed a
        # certificate write before the link follows, so the link is read
        # until it names the new account, within moments.
        wait_until(lambda: linked(b)[1] == new,
                   lambda: ("B's link never named the new account", b.ok("server_link_status")), 5)
        wait_until(lambda: linked(b) == (True, new),
                   lambda: ("B never registered under the new account", b.ok("server_link_status"),
                            "".join(b.host.stderr[-30:])), max(1, 30 - (time.monotonic() - removed_at)))

        # Both sync under the new account and see each other there.
        for d in (a, b):
            assert d.ok("sync_now") is None
        for d in (a, b):
            rows = {r["deviceId"]: r["revoked"] for r in d.ok("get_server_roster")}
            assert rows == {a_id: False, b_id: False}, (d.home.name, rows)
        # A's edit reaches B through the new account's sealed fields.
        assert a.ok("set_user_avatar_preset", {"presetId": "heron"}) is None
        assert a.ok("sync_now") is None
        assert b.ok("sync_now") is None
        assert b.ok("server_link_status")["avatar"] == "preset:heron"

        # C holds the old key only, and the server has it as removed.
        reply = c.call("sync_now")
        assert reply["ok"] is False and reply["error"]["message"] == REVOKED, reply
        assert c.ok("get_account_id") == old

        # The phrase stands for the new seed now: revealing it uploads the
        # escrow under the new account again, and the words are the same,
        # unless B's re-wrap of the same seed holds a newer version there.
        reply = a.call("reveal_recovery_phrase")
        assert reply.get("value") == devs.words or reply["error"]["message"].startswith(STALE), reply
        # Every escrow write was signed for the account its device is on.
        puts = [(r["status"], r["answer"]) for r in server.requests() if r.get("path") == "/api/v1/recovery/escrow"]
        assert puts and all(status in (204, 409) for status, _ in puts), puts
        assert keys_of(a.home / "data" / "pellun", a.env)["account_seed"] != old_seed

        # A fresh device recovering from the phrase joins the new account.
        d = devs.start("d", "d")
        assert devs.recover(d, "fourth") == new
        assert linked(d) == (True, new)

        # The address was verified for the old account; the user verifies it
        # for the new one, and a recovery after that still joins the new one.
        assert a.ok("server_link_status")["handles"] == []
        devs.verify_handle(a)
        e = devs.start("e", "d")
        assert devs.recover(e, "fifth") == new

        # A and B know each other as devices of the new account without the
        # server too: a name given on A reaches B by profile gossip.
        server.stop()
        assert a.ok("set_device_display_name", {"deviceId": a_id, "name": "laptop two"}) is None
        name = "device.%s.display_name" % a_id
        wait_until(lambda: profile_field(b, name) == "laptop two",
                   lambda: ("A's new name never reached B", "".join(a.host.stderr[-20:]),
                            "".join(b.host.stderr[-20:])))
    finally:
        devs.stop()


def test_a_sibling_away_during_the_removal_finds_it_on_the_server_when_it_comes_back(segment, pn_server,  # noqa: F811
                                                                                     headless_path, tmp_path):
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    devs = Devices(segment, server, headless_path, tmp_path)
    try:
        a, b, c = three_devices(devs)
        old = a.ok("get_account_id")
        a_id, b_id, c_id = (d.ok("get_device_id") for d in (a, b, c))
        b.stop()
        new = a.ok("remove_device", {"deviceId": c_id})
        wait_until(lambda: linked(a) == (True, new), lambda: ("A never registered", a.ok("server_link_status")))
        # A leaves the LAN: only the server can tell B.
        a.stop()

        # B comes back on the old key, which the old account still holds it
        # under; its next sync finds the rotation there and installs it.
        b.launch()
        b.start()
        assert b.ok("set_server_url", {"url": devs.url}) is None
        assert linked(b) == (True, old)
        assert b.ok("sync_now") is None
        wait_until(lambda: b.ok("get_account_id") == new,
                   lambda: ("B never took the rotation", "".join(b.host.stderr[-30:])), 30)
        wait_until(lambda: linked(b) == (True, new),
                   lambda: ("B never registered under the new account", b.ok("server_link_status"),
                            "".join(b.host.stderr[-30:])))
        assert b.ok("server_link_status")["revoked"] is False
        assert b.ok("sync_now") is None
        rows = {r["deviceId"]: r["revoked"] for r in b.ok("get_server_roster")}
        assert rows == {a_id: False, b_id: False}, rows
        # C is refused.
        reply = c.call("sync_now")
        assert reply["ok"] is False and reply["error"]["message"] == REVOKED, reply
    finally:
        devs.stop()

"""Two devices of one account, each a pn-headless in a network namespace of
its own on one bridged segment, with no server anywhere. B missed a rotation
A installed: when the two meet on the LAN, the seed-epoch exchange installs
A's record on B, then their profiles are gossiped, and a profile field
published on A reaches B's server_link.json. A sibling admitted pending the
chain that is not ahead is refused. The rotation records are built here
from their byte layouts. Needs root for `ip netns`."""

import hashlib
import json
import os
import time

import pytest

from headless import Headless, headless_path  # noqa: F401 (fixture)
from identity_files import device_env
from netns import segment_fixture
from rotation_records import account_pub, build_record, cert_under

segment = segment_fixture("pngo")

SEED = bytes([0x4E] * 32)
LOG = "pn::svc::account=debug,info"


class Device:
    """A data directory of the test's account, then a pn-headless over it."""

    def __init__(self, root, name, ns, pnctl, pnctl_json):
        root.mkdir()
        self.env = device_env(root)
        self.env["PN_DATA_HOME"] = str(root / "home")
        self.env["PN_LOG"] = LOG
        self.data = root / "home" / "pellun"
        self.data.parent.mkdir()
        self.ns, self.pnctl, self.pnctl_json = ns, pnctl, pnctl_json
        self.info = pnctl_json("identity-create", str(self.data), SEED.hex(), name, "desktop", env=self.env)
        self.id = self.info["device_id"]
        self.host = None

    def install(self, records):
        out = self.pnctl("rotation-install", str(self.data), input=json.dumps(records).encode(), env=self.env)
        return json.loads(out.stdout)

    def add_to_roster(self, body, sig):
        self.pnctl_json("roster-add-cert", str(self.data), body.hex(), sig.hex(), env=self.env)

    def start(self, headless_path):
        self.host = Headless(headless_path, self.env, prefix=("ip", "netns", "exec", self.ns))
        self.ok("new_core", {"downloadDir": None})
        self.ok("start_receiver")

    def ok(self, cmd, args=None):
        reply = self.host.call(cmd, args)
        assert reply["ok"], (cmd, reply, "".join(self.host.stderr[-30:]))
        return reply["value"]

    def meet(self):
        self.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0})
        self.ok("start_nearby_discovery")

    def profile(self):
        path = self.data / "server_link.json"
        return json.loads(path.read_text())["profile"]["fields"] if path.exists() else {}

    def log(self):
        return "".join(self.host.stderr)

    def stop(self):
        if self.host is not None and self.host.proc.poll() is None:
            try:
                self.host.close(timeout=30)
            except Exception:
                self.host.proc.kill()
                self.host.proc.wait()
        assert "AddressSanitizer" not in self.log()


def wait_for(what, check, seconds, *devices):
    end = time.monotonic() + seconds
    while not check():
        if time.monotonic() > end:
            raise AssertionError(f"{what} not within {seconds}s: " + "\n".join(d.log()[-6000:] for d in devices))
        time.sleep(0.1)


@pytest.fixture
def devices(segment, tmp_path, pnctl, pnctl_json):
    segment.up({"a": "10.89.0.1", "b": "10.89.0.2"})
    made = []

    def make(name, x):
        d = Device(tmp_path / name, name, segment.ns(x), pnctl, pnctl_json)
        made.append(d)
        return d

    try:
        yield make
    finally:
        for d in made:
            d.stop()


def test_siblings_that_meet_heal_the_rotation_then_gossip_profiles(devices, headless_path):
    a, b = devices("a", "a"), devices("b", "b")
    new_seed = os.urandom(32)
    # B knows A from before the rotation; A installed it and knows B under the new key.
    b.add_to_roster(bytes.fromhex(a.info["cert_body"]), bytes.fromhex(a.info["cert_sig"]))
    record = build_record(SEED, new_seed, [a.info, b.info], 1)
    assert a.install([record])["applied"] == 1
    a.add_to_roster(*cert_under(new_seed, b.info))
    new_id = hashlib.sha256(account_pub(new_seed)).hexdigest()
    old_id = hashlib.sha256(account_pub(SEED)).hexdigest()

    a.start(headless_path)
    b.start(headless_path)
    assert a.ok("get_account_id") == new_id and b.ok("get_account_id") == old_id
    # A field B holds before the two meet, for the greeting's gossip to carry.
    b.ok("set_device_display_name", {"deviceId": b.id, "name": "desk"})
    for d in (a, b):
        d.meet()

    wait_for("B on the new account", lambda: b.ok("get_account_id") == new_id, 30, a, b)
    # The install logs its line after the new identity is in place.
    wait_for("B's install line", lambda: "account-seed rotation APPLIED" in b.log(), 5, b)
    b_name = "device.%s.display_name" % b.id
    wait_for("B's field on A", lambda: a.profile().get(b_name, {}).get("value") == "desk", 15, a, b)

    a.ok("set_device_display_name", {"deviceId": a.id, "name": "laptop two"})
    published = time.monotonic()
    a_name = "device.%s.display_name" % a.id
    wait_for("A's field on B", lambda: b.profile().get(a_name, {}).get("value") == "laptop two", 10, a, b)
    assert time.monotonic() - published < 10
    assert a.profile()[a_name] == b.profile()[a_name]


def test_a_sibling_pending_the_chain_that_is_not_ahead_is_refused(devices, headless_path):
    x, y = devices("x", "a"), devices("y", "b")
    kx, ky = os.urandom(32), os.urandom(32)
    # X moved to Kx at rev 5; Y went through Kx at rev 1 to Ky at rev 2.
    assert x.install([build_record(SEED, kx, [x.info], 5)])["applied"] == 1
    assert y.install([build_record(SEED, kx, [y.info], 1), build_record(kx, ky, [y.info], 2)])["applied"] == 2
    x.add_to_roster(*cert_under(kx, y.info))

    x.start(headless_path)
    y.start(headless_path)
    for d in (x, y):
        d.meet()
    refused = ("seed-epoch heal failed: rotation-heal: peer %s was admitted pending the chain but announced epoch "
               "rev 2 against ours 5 \u2014 refused" % y.id)
    wait_for("the refusal on X", lambda: refused in x.log(), 30, x, y)
    assert x.ok("get_account_id") == hashlib.sha256(account_pub(kx)).hexdigest()
    assert "account-seed rotation APPLIED" not in x.log()

"""The nearby commands between two complete instances (pn-headless), each in
a network namespace of its own: visibility, the nearby scan and LAN
discovery, driven by the page's commands only. Needs root for `ip netns`."""

import os
import time

import pytest

from headless import Headless, headless_path  # noqa: F401 (fixture)
from identity_files import device_env
from instances import SUBNET, two_instances  # noqa: F401 (fixture)
from netns import namespaces_permitted, sh

NO_RADIO = ("no radio available: no radio can carry visibility — connect to Wi-Fi, "
            "or turn Bluetooth on and make this device visible")


def test_two_visible_instances_find_each_other_by_the_nearby_scan(two_instances):  # noqa: F811
    a, b = two_instances
    ids = {}
    for inst in (a, b):
        ids[inst] = inst.ok("get_nearby_device_id")
        assert len(ids[inst]) == 64 and ids[inst] == ids[inst].lower()
        assert inst.ok("is_nearby_discovering") is False
        assert inst.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
        assert inst.wait_event("onNearbyVisibilityChanged")["visible"] is True
        assert inst.ok("is_nearby_visible") is True
        assert inst.ok("start_nearby_discovery") is None
        assert inst.ok("is_nearby_discovering") is True
    for me, other in ((a, b), (b, a)):
        seen = me.wait_event("onNearbyDeviceAppeared", lambda p: p["device"]["device_id"] == ids[other])
        assert seen["device"]["control_addr"] == f"{other.addr}:53318"
        assert seen["device"]["advertised_tls_cert_fp"] == other.ok("get_nearby_tls_fingerprint")
    # Switching off is heard even when nothing changed, and twice is two events.
    for _ in range(2):
        assert b.ok("set_nearby_visible", {"visible": False, "timeoutSecs": 30}) is None
        assert b.wait_event("onNearbyVisibilityChanged")["visible"] is False
    assert b.ok("is_nearby_visible") is False
    assert b.ok("stop_nearby_discovery") is None
    assert b.ok("is_nearby_discovering") is False


def test_a_device_heard_before_the_scan_stopped_leaves_the_list_within_the_stale_window(two_instances):  # noqa: F811
    a, b = two_instances
    b_id = b.ok("get_nearby_device_id")
    assert b.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
    assert a.ok("start_nearby_discovery") is None
    a.wait_event("onNearbyDeviceAppeared", lambda p: p["device"]["device_id"] == b_id)
    on_lan = lambda: [r for r in a.ok("list_unified_devices") if r["device_id"] == b_id and r["on_lan"]]  # noqa: E731
    assert on_lan()
    # Nothing listens on a, and b falls silent: what a heard last still
    # stands a moment, then ages out as it would under a running scan.
    assert a.ok("stop_nearby_discovery") is None
    assert b.ok("set_nearby_visible", {"visible": False, "timeoutSecs": 30}) is None
    stopped = time.monotonic()
    assert on_lan()
    while on_lan():
        assert time.monotonic() - stopped < 30, "b is still on a's LAN list 30 s after the scan stopped"
        time.sleep(0.5)


def test_a_timed_visibility_ends_when_the_advertiser_next_asks(two_instances):  # noqa: F811
    a, _ = two_instances
    assert a.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 1}) is None
    assert a.wait_event("onNearbyVisibilityChanged")["visible"] is True
    assert a.wait_event("onNearbyVisibilityChanged", timeout=30)["visible"] is False
    assert a.ok("is_nearby_visible") is False


def test_lan_discovery_commands_need_an_account(two_instances):  # noqa: F811
    a, _ = two_instances
    assert a.ok("is_discovering") is False
    reply = a.call("start_discovery")
    assert not reply["ok"] and reply["error"]["code"] == "NoAccount" and reply["error"]["message"] == "no account"
    assert a.ok("stop_discovery") is None  # nothing running: still null
    assert a.ok("is_discovering") is False


def test_without_any_address_visibility_has_no_radio(headless_path, tmp_path):
    namespaces_permitted("pn32l")
    ns = f"pn32l{os.getpid()}"
    sh("ip", "netns", "add", ns)
    host = None
    try:
        sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        env = device_env(tmp_path)
        env["PN_DATA_HOME"] = str(tmp_path / "data")
        host = Headless(headless_path, env, prefix=("ip", "netns", "exec", ns))
        for cmd in ("is_discovering", "is_nearby_discovering"):
            assert host.call(cmd) == {"type": "reply", "id": host.next_id, "ok": True, "value": False}
        before = host.call("set_nearby_visible", {"visible": True, "timeoutSecs": 0})
        assert before["error"]["message"] == "core not initialised (call new_core first)"
        assert host.call("new_core")["ok"]
        assert host.call("register_nearby_listeners")["ok"]
        reply = host.call("set_nearby_visible", {"visible": True, "timeoutSecs": 0})
        assert not reply["ok"]
        assert reply["error"]["code"] == "NoRadioAvailable" and reply["error"]["message"] == NO_RADIO
        # Visibility did not change, and nothing was told.
        assert host.call("is_nearby_visible")["value"] is False
        assert host.close() == 0
        assert not [e for e in host.events if e["name"] == "onNearbyVisibilityChanged"]
    finally:
        if host and host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()
        sh("ip", "netns", "del", ns, check=False)

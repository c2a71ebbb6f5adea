"""Quick share through the page's commands between two complete instances
(pn-headless), each in a network namespace of its own: A shows a window, B
types its digits, both reach the six words and confirm them, and the
session is established on both sides. The code is recomputed from the link
with python3-cryptography. Needs root for `ip netns`."""

import json
import os
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from headless import headless_path  # noqa: F401 (fixture)
from instances import SUBNET, Instance, crowded_hosts, two_instances  # noqa: F401 (fixture)
from netns import NsRun, namespaces_permitted, sh
from test_quick_share_netns import b64url, link_fields

HERE = Path(__file__).resolve().parent
WINDOW_MS = 180_000
SIX_WORDS = "quick-share SAS: expected 6 words, got {}"


def code_of(link):
    f = link_fields(link)
    okm = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
               info=b"pellun/quick-share-code/v1").derive(b64url(f["n"]) + b64url(f["ek"]))
    return "%06d" % (int.from_bytes(okm[:4], "big") % 1_000_000)


def error_of(reply):
    assert not reply["ok"], reply
    return reply["error"]


def serving(inst):
    """The receiver answers quick-code requests and pairing hellos on 53318."""
    reply = inst.call("start_receiver")
    if not reply["ok"] and reply["error"]["message"] == "start_receiver is not built in this program yet":
        pytest.skip("start_receiver is not built into this program yet")
    assert reply["ok"], reply


def test_a_typed_code_pairs_two_instances_after_both_confirm_the_words(two_instances):  # noqa: F811
    a, b = two_instances
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    serving(a)

    before_ms = time.time() * 1000
    shown = a.ok("quick_share_show")
    assert list(shown) == ["payload", "numericCode", "expiresAtMs"]
    assert a.wait_event("onQuickShareArmed") == shown
    fields = link_fields(shown["payload"])
    assert fields["m"] == "send" and int(fields["exp"]) == shown["expiresAtMs"]
    assert before_ms + WINDOW_MS - 5_000 <= shown["expiresAtMs"] <= time.time() * 1000 + WINDOW_MS
    code = shown["numericCode"]
    assert code == code_of(shown["payload"])
    assert a.wait_event("onQuickShareLaneDown") == {"lane": "ble"}  # no Bluetooth LE radio here
    assert a.ok("quick_share_show") == shown  # the armed window, unchanged

    # Nothing waits for words yet; a wrong count is refused before anything.
    assert error_of(b.call("quick_share_confirm_sas", {"expectedSas": ["x"] * 6}))["code"] == "Protocol"
    assert error_of(a.call("quick_share_confirm_sas", {"expectedSas": ["x"] * 5}))["message"] == \
        SIX_WORDS.format(5)

    assert b.ok("quick_share_begin_from_code", {"code": code}, timeout=60) == a_id
    words_a = a.wait_event("onQuickShareSasReady")["sas"]
    words_b = b.wait_event("onQuickShareSasReady")["sas"]
    assert len(words_a) == 6 and words_a == words_b
    assert a.ok("quick_share_confirm_sas", {"expectedSas": words_a}) is None
    assert b.ok("quick_share_confirm_sas", {"expectedSas": words_b}) is None
    assert a.wait_event("onQuickShareEstablished")["peer_device_id"] == b_id
    assert b.wait_event("onQuickShareEstablished")["peer_device_id"] == a_id
    def named(inst, name):
        return [e["payload"] for e in inst.host.events if e["name"] == name]

    # The window went down when B's hello took it, before the words.
    assert named(a, "onQuickShareDisarmed") == [{"reason": "consumed"}]
    assert not named(a, "onQuickShareFailed") and not named(b, "onQuickShareFailed")

    # Ending on A ends its session with B and tells the page.
    assert a.ok("end_quick_share") is None
    ended = a.wait_event("onQuickShareSessionEnded")
    assert ended["peer_device_id"] == b_id and ended["reason"] == "local-end"


def test_a_wrong_code_runs_out_with_the_searching_text(two_instances):  # noqa: F811
    a, b = two_instances
    serving(a)
    shown = a.ok("quick_share_show")
    wrong = "%06d" % ((int(shown["numericCode"]) + 1) % 1_000_000)
    started = time.monotonic()
    err = error_of(b.call("quick_share_begin_from_code", {"code": wrong}, timeout=60))
    assert err["code"] == "Transport"
    assert err["message"] == ("no device answered that quick-share code — check the digits, and "
                              "that the other device is still showing them on the same network or in Bluetooth range")
    assert 19 <= time.monotonic() - started < 30
    # A's window is still up, unanswered.
    assert a.ok("quick_share_show") == shown
    assert not [e for inst in (a, b) for e in inst.host.events if e["name"] == "onQuickShareEstablished"]


def test_cancelling_while_the_words_are_shown_ends_the_quick_share_on_both_sides(two_instances):  # noqa: F811
    a, b = two_instances
    a_id = a.ok("get_nearby_device_id")
    serving(a)
    # First the showing side takes its quick share down, then the typing
    # side ends its own, each while both sides show the words.
    for quitter, command in ((a, "quick_share_cancel"), (b, "end_quick_share")):
        shown = a.ok("quick_share_show")
        assert b.ok("quick_share_begin_from_code", {"code": shown["numericCode"]}, timeout=60) == a_id
        words = a.wait_event("onQuickShareSasReady")["sas"]
        assert b.wait_event("onQuickShareSasReady")["sas"] == words
        assert quitter.ok(command) is None
        for inst in (a, b):
            failed = inst.wait_event("onQuickShareFailed", timeout=30)
            assert failed["reason"] == "declined" and failed["error"]["code"] == "Cancelled", (command, failed)
        # Neither side waits for the words any more.
        for inst in (a, b):
            assert error_of(inst.call("quick_share_confirm_sas", {"expectedSas": words}))["message"].endswith(
                "quick-share SAS: no armed window is waiting for a confirm"), command
    assert not [e for inst in (a, b) for e in inst.host.events if e["name"] == "onQuickShareEstablished"]


def test_a_scanned_link_pairs_without_the_words(two_instances):  # noqa: F811
    a, b = two_instances
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    serving(a)
    shown = a.ok("quick_share_show")
    assert b.ok("quick_share_begin_from_scan", {"payload": shown["payload"]}, timeout=60) == a_id
    assert b.wait_event("onQuickShareEstablished")["peer_device_id"] == a_id
    assert a.wait_event("onQuickShareEstablished")["peer_device_id"] == b_id
    assert not [e for inst in (a, b) for e in inst.host.events if e["name"] == "onQuickShareSasReady"]


def test_with_no_lan_address_and_no_bluetooth_no_window_can_be_shown(headless_path, tmp_path):  # noqa: F811
    """Alone in a namespace with only its loopback, no lane can carry a code."""
    namespaces_permitted("pqn")
    ns = f"pqn{os.getpid()}"
    sh("ip", "netns", "add", ns)
    inst = None
    try:
        sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        inst = Instance(headless_path, ns, None, tmp_path / "alone").start()
        err = error_of(inst.call("quick_share_show"))
        assert err["code"] == "NoRadioAvailable", err
        assert err["message"].endswith("this device has no reachable LAN address and no BLE rendezvous — connect to "
                                       "Wi-Fi, or turn Bluetooth on and make this device visible"), err
        assert not [e for e in inst.host.events if e["name"] == "onQuickShareArmed"]
    finally:
        if inst is not None:
            inst.stop()
        sh("ip", "netns", "del", ns, check=False)


def test_a_stranger_replaying_the_beacons_code_leaves_the_window_to_the_real_peer(crowded_hosts):  # noqa: F811
    """C hears A's LAN beacon, recovers the digits offline, sends three wrong
    codes from its aliases (a /24 of its own, counted as one host), then
    takes the window with the right code and parks at the words. A dismisses the stranger's
    words, and C tries to take the window back at once and again, from all of
    its addresses: it waits. B types the code: its first try shows the words,
    and both complete the quick share."""
    a, b, c = crowded_hosts
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    serving(a)
    shown = a.ok("quick_share_show")
    plan = {"target": a.addr, "sources": list(c.addrs[1:]), "wrong": 3, "hold_s": 90, "retake": True,
            "retake_s": 40}
    stranger = NsRun("/usr/bin/python3", c.ns, [HERE / "quick_share_stranger.py", json.dumps(plan)], {}, stdin=True)
    try:
        recovered = stranger.wait_for("code", timeout=60)
        assert recovered and recovered["code"] == shown["numericCode"], (stranger.all, stranger.stderr[-10:])
        assert stranger.wait_for("wrong", timeout=60)["answered"] == 0
        parked = stranger.wait_for(lambda e: e["event"] in ("parked", "refused"), timeout=30)
        assert parked and parked["event"] == "parked", stranger.all
        # A shows the stranger's words; its user turns them down.
        odd = a.wait_event("onQuickShareSasReady", timeout=30)
        assert a.ok("cancel_pairing", {"pairingId": odd["window_id"]}) is None
        a.wait_event("onQuickShareFailed", lambda p: p["window_id"] == odd["window_id"], timeout=30)
        assert not [e for e in a.host.events if e["name"] == "onQuickShareDisarmed"]
        again = stranger.wait_for(lambda e: e["event"] in ("parked", "retake-refused"), timeout=15)
        assert again and again["event"] == "retake-refused", stranger.all

        assert b.ok("quick_share_begin_from_code", {"code": shown["numericCode"]}, timeout=60) == a_id
        words_b = b.wait_event("onQuickShareSasReady", timeout=30)["sas"]
        words_a = a.wait_event("onQuickShareSasReady", timeout=30)["sas"]
        assert words_a == words_b and words_a != odd["sas"]
        assert a.ok("quick_share_confirm_sas", {"expectedSas": words_a}) is None
        assert b.ok("quick_share_confirm_sas", {"expectedSas": words_b}) is None
        assert a.wait_event("onQuickShareEstablished")["peer_device_id"] == b_id
        assert b.wait_event("onQuickShareEstablished")["peer_device_id"] == a_id
        # The window went down once, when B's confirmed words used it; the
        # stranger never took it back, and A showed no other words.
        assert [e["payload"] for e in a.host.events if e["name"] == "onQuickShareDisarmed"] == [{"reason": "consumed"}]
        assert [e["event"] for e in stranger.all].count("parked") == 1, stranger.all
        assert len([e for e in a.host.events if e["name"] == "onQuickShareSasReady"]) == 2
    finally:
        stranger.proc.stdin.close()
        stranger.proc.wait(timeout=30)

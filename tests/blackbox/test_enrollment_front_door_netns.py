"""The front door of an enrollment offer on the LAN, between complete
instances (pn-headless), each in a network namespace of its own: A made its
account with create_account and offers; B joins; C, a third namespace, is a
stranger. C grinds an offer of its own to the code A shows and announces it:
B's user sees C's words, A shows none, so B confirms nothing and joins
nothing; with A's words confirmed on both it joins A's account. C's silent
connections do not keep a real joiner waiting. B killed at each step from
the words to A's completion, then started again: either it holds A's account
and A's roster holds it, or neither holds anything of the other, and a B
that holds nothing joins again. Needs root for `ip netns`."""

import json
import subprocess
import sys
import time
from pathlib import Path

import pytest

from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance, on_segment

HERE = Path(__file__).resolve().parent


@pytest.fixture
def segment(headless_path, tmp_path):  # noqa: F811
    with on_segment(headless_path, tmp_path, "pn82", ("a", "b"), ("c",)) as (made, hosts):
        a, b = made
        assert a.ok("create_account", {"displayName": "desk"}) is None
        yield a, b, hosts[0]


@pytest.fixture
def crowded(headless_path, tmp_path):  # noqa: F811
    """As `segment`, but the stranger's host holds nine addresses of the segment's /24."""
    with on_segment(headless_path, tmp_path, "pn83", ("a", "b"), ("c",), {"c": 8}) as (made, hosts):
        a, b = made
        assert a.ok("create_account", {"displayName": "desk"}) is None
        yield a, b, hosts[0]


def run_peer(host, *args):
    return subprocess.Popen(["ip", "netns", "exec", host.ns, sys.executable, str(HERE / "enroll_peer.py"), *args],
                            stdout=subprocess.PIPE, text=True)


def line_of(proc):
    line = proc.stdout.readline()
    assert line, "the peer ended early"
    return json.loads(line)


def offer(a):
    enroll_id = a.ok("start_enrollment_offer")
    return enroll_id, a.ok("enrollment_offer_qr"), a.ok("enrollment_offer_code")


def device_ids(inst):
    return sorted(d["deviceId"] for d in inst.ok("list_devices"))


def words_of(inst, enroll_id, timeout=60):
    return inst.wait_event("onSasReady", lambda p: p["enrollId"] == enroll_id, timeout=timeout)["sas"]


def both_confirm(a, b, enroll_id):
    words = words_of(a, enroll_id)
    assert words_of(b, enroll_id) == words
    assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words}) is None
    assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None


def test_a_strangers_offer_with_the_shown_code_gets_nothing_and_the_real_one_is_joined(segment, pnctl_path):
    a, b, c = segment
    a_id = a.ok("get_device_id")
    for sas, message in ((["w"] * 5, "SAS must be 6 words"), (["w"] * 6, "no enrollment join is showing words")):
        refused = b.call("confirm_enrollment_sas", {"enrollId": "0" * 32, "expectedSas": sas})
        assert not refused["ok"] and refused["error"]["message"].endswith(message), refused
    enroll_id, _, code = offer(a)
    stranger = run_peer(c, "stranger", pnctl_path, c.addr, code)
    try:
        ground = line_of(stranger)
        c_id = ground["qr"].split("/")[3]
        assert b.ok("start_enroll_discovery") is None
        unseen = {c_id, enroll_id}
        while unseen:
            unseen.discard(b.wait_event("onEnrollOfferSeen", lambda p: p["enrollId"] in unseen)["enrollId"])
        # The code names two offers now: it is not guessed.
        refused = b.call("begin_enrollment_from_code", {"numericCode": code, "enrollId": ""})
        assert not refused["ok"] and refused["error"]["code"] == "InvalidArgument", refused
        assert refused["error"]["message"] == (
            f"2 devices on this network offer that code ({a.addr}:53319, {c.addr}:53319); "
            "choose the one you are joining from the list of devices offering to add you")

        # The user picks the wrong row: the words come, but from an offer A never shows.
        assert b.ok("begin_enrollment_from_code", {"numericCode": code, "enrollId": c_id}) == c_id
        c_words = words_of(b, c_id)
        assert line_of(stranger) == {"sent": c_words}
        assert not any(ev["name"] == "onSasReady" for ev in a.host.events)
        # B's user does not confirm: the stranger hears only a "no", and nothing of the code.
        assert b.ok("cancel_enrollment_join") is None
        assert b.wait_event("onEnrollmentAborted") == {"enrollId": c_id, "reason": "cancelled"}
        said = line_of(stranger)
        assert said == {"got": {"type": "enroll-confirm", "enrollId": c_id, "match": False, "codeReveal": ""}}, said
        assert line_of(stranger) == {"closed": True}
    finally:
        stranger.kill()
        stranger.wait()
    assert b.ok("has_account") is False

    # The real offer, its words confirmed on both devices.
    assert b.ok("begin_enrollment_from_code", {"numericCode": code, "enrollId": enroll_id}) == enroll_id
    both_confirm(a, b, enroll_id)
    assert a.wait_event("onEnrollmentCompleted") == b.wait_event("onEnrollmentCompleted")
    assert b.ok("get_account_id") == a.ok("get_account_id")
    assert device_ids(a) == device_ids(b) == sorted([a_id, b.ok("get_device_id")])


def test_a_stranger_reannouncing_the_offers_own_id_with_its_code_is_never_dialled(segment, pnctl_path):
    a, b, c = segment
    enroll_id, qr, code = offer(a)
    stranger = run_peer(c, "reannounce", pnctl_path, c.addr, code, enroll_id)
    try:
        line_of(stranger)
        assert b.ok("start_enroll_discovery") is None
        # A's offer and the stranger's key for A's id, each at its own address.
        unheard = {a.addr, c.addr}
        while unheard:
            seen = b.wait_event("onEnrollOfferSeen", lambda p: p["enrollId"] == enroll_id)
            unheard.discard(seen["enrolledDeviceAddress"].rsplit(":", 1)[0])
        same = (f"2 devices on this network announce the same offer with that code ({a.addr}:53319, "
                f"{c.addr}:53319); one of them is not the device you are joining: scan the QR code it shows instead")
        for picked in ("", enroll_id):
            refused = b.call("begin_enrollment_from_code", {"numericCode": code, "enrollId": picked})
            assert not refused["ok"] and refused["error"]["message"] == same, refused
        # The QR code names A's key: the join is A's, into A's account only.
        assert b.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
        both_confirm(a, b, enroll_id)
        assert a.wait_event("onEnrollmentCompleted") == b.wait_event("onEnrollmentCompleted")
        assert b.ok("get_account_id") == a.ok("get_account_id")
    finally:
        stranger.kill()
        said, _ = stranger.communicate(timeout=10)
    assert "dialled" not in said, said


def test_silent_connections_keep_no_joiner_waiting(segment):
    a, b, c = segment
    enroll_id, qr, _ = offer(a)
    silent = run_peer(c, "silent-many", a.addr, "7", "14")
    try:
        assert line_of(silent) == {"open": 7}
        started = time.monotonic()
        assert b.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
        words = words_of(b, enroll_id, timeout=10)
        assert time.monotonic() - started < 3, "the words came after the silent connections' waits"
        assert words_of(a, enroll_id) == words
        assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words}) is None
        assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
        assert a.wait_event("onEnrollmentCompleted", timeout=10) == b.wait_event("onEnrollmentCompleted", timeout=10)
        assert time.monotonic() - started < 3
        # Four waited for a first line beside the joiner, three more were refused at once; the
        # offer served, all went when its listener closed.
        closed = line_of(silent)["closed"]
    finally:
        silent.kill()
        silent.wait()
    assert all(t is not None and t < 5 for t in closed), closed
    assert sum(t < 1 for t in closed) >= 3, closed


def test_silent_connections_from_many_addresses_of_one_host_fail_no_joiner(crowded):
    a, b, c = crowded
    enroll_id, qr, _ = offer(a)
    silent = run_peer(c, "silent-many", a.addr, "4", "20", *c.addrs)
    try:
        assert line_of(silent) == {"open": 36}
        assert b.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
        both_confirm(a, b, enroll_id)
        assert a.wait_event("onEnrollmentCompleted", timeout=20) == b.wait_event("onEnrollmentCompleted", timeout=20)
        assert b.ok("get_account_id") == a.ok("get_account_id")
        closed = line_of(silent)["closed"]
    finally:
        silent.kill()
        silent.wait()
    # The host's 36 held at most its share at any time and were all closed by the end of the offer.
    assert all(t is not None for t in closed), closed


STEPS = ("at the words", "after both confirmed", "at the offerer's completion")


def test_a_joiner_killed_at_each_step_holds_all_or_nothing(segment, headless_path, tmp_path):  # noqa: F811
    a, first, _ = segment
    made = []
    try:
        for n, step in enumerate(STEPS):
            # A new device each time, as a user would bring one.
            b = first if n == 0 else Instance(headless_path, first.ns, first.addr, tmp_path / f"b{n}").start()
            made.append(b)
            before = device_ids(a)
            enroll_id, qr, _ = offer(a)
            assert b.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
            words = words_of(a, enroll_id)
            assert words_of(b, enroll_id) == words
            if step != STEPS[0]:
                assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
                assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words}) is None
            if step == STEPS[2]:
                a.wait_event("onEnrollmentCompleted")
            b.kill()
            b.launch()
            b.start()
            joined_first = b.ok("has_account")
            if not joined_first:
                assert device_ids(a) == before, step
                # Nothing of the account is left on B: it joins again with a new offer.
                enroll_id, qr, _ = offer(a)
                assert b.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
                both_confirm(a, b, enroll_id)
                assert a.wait_event("onEnrollmentCompleted") == b.wait_event("onEnrollmentCompleted")
            assert b.ok("get_account_id") == a.ok("get_account_id"), step
            assert device_ids(a) == sorted(before + [b.ok("get_device_id")]), step
            assert device_ids(b) == device_ids(a), step
            # A device that did enroll was never reported to A's user as failed.
            if joined_first:
                failed = [ev for ev in a.host.events
                          if ev["name"] == "onEnrollmentFailed" and ev["payload"].get("enrollId") == enroll_id]
                assert failed == [], (step, failed)
    finally:
        for b in made[1:]:
            b.stop()

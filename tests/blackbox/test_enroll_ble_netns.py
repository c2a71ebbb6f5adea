"""Device enrollment over Bluetooth LE between complete instances (pn-headless),
each in a network namespace of its own, on one pn-ble-sim broker: A, a
device of an account, offers over BLE or invites; the others have no
account. The medium's links are left as the programs leave them.
Needs root for `ip netns`."""

import hashlib
import queue
import time
from contextlib import contextmanager

from headless import headless_path  # noqa: F401 (fixture)
from identity_files import keys_of
from netns import Segment, namespaces_permitted
from test_ble_control_netns import BleInstance, broker, ctl  # noqa: F401 (fixture)

SEED = bytes([0x6B] * 32)


@contextmanager
def radios(headless_path, tmp_path, pnctl_json, sock, tag, names="abc"):  # noqa: F811
    """A (an account) and the others (none), every one with BLE control started."""
    namespaces_permitted(tag)
    seg = Segment(tag)
    made = []
    try:
        seg.up({x: f"192.168.83.{i + 1}" for i, x in enumerate(names)})
        for i, x in enumerate(names):
            inst = BleInstance(headless_path, seg.ns(x), f"192.168.83.{i + 1}", tmp_path / x, sock)
            if x == "a":
                pnctl_json("identity-create", str(tmp_path / "a" / "data" / "pellun"), SEED.hex(), "desk", "desktop",
                           env=inst.env)
            inst.start()
            made.append(inst)
        for inst in made:
            assert inst.ok("start_ble_control") == {"running": True, "canAdvertise": True}
        yield made
    finally:
        for inst in made:
            inst.stop()
        seg.down()


def tag_of(inst):
    return hashlib.sha256(inst.device_pub() + b"pellun/ble-visible/v1").digest()[:8].hex()


def found(seer, other, timeout=30):
    return seer.wait_event("onBleDeviceFound", lambda p: p["token"] == tag_of(other), timeout=timeout)["device_id"]


def err(reply):
    assert not reply["ok"], reply
    return reply["error"]


def roster_ids(inst, pnctl_json):
    shown = pnctl_json("roster-show", str(inst.home / "data" / "pellun"), env=inst.env)
    return sorted(d["device_id"] for d in shown["devices"])


def ble_offer(a):
    qr = a.ok("start_enrollment_offer_ble")
    assert "/0.0.0.0:0/" in qr and a.ok("enrollment_offer_ble_qr") == qr
    return qr.split("/")[3], qr


def test_a_ble_joiner_takes_the_account_and_a_later_bootstrap_finds_no_offer(headless_path, tmp_path, pnctl_json,
                                                                          broker):  # noqa: F811
    with radios(headless_path, tmp_path, pnctl_json, broker, "pneb") as (a, b, c):
        enroll_id, _ = ble_offer(a)
        a_addr = found(b, a)
        assert b.ok("begin_enrollment_over_ble", {"deviceId": a_addr}) is None
        words_a, words_b = a.wait_event("onSasReady"), b.wait_event("onSasReady")
        assert words_a == words_b and words_a["enrollId"] == enroll_id and len(words_a["sas"]) == 6
        assert err(a.call("approve_joiner_ble", {"enrollId": enroll_id.upper(), "expectedSas": words_a["sas"]}))[
            "message"] == "enroll_id does not match BLE offer"
        assert a.ok("approve_joiner_ble", {"enrollId": enroll_id, "expectedSas": words_a["sas"]}) is None
        assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words_b["sas"]}) is None
        assert a.wait_event("onEnrollmentCompleted") == b.wait_event("onEnrollmentCompleted")
        assert b.ok("has_account") is True and b.ok("get_account_id") == a.ok("get_account_id")
        ids = sorted([a.ok("get_device_id"), b.ok("get_device_id")])

        # The offer served one enrollment: the next joiner's bootstrap is told there is none. The
        # enrollment's link went with it: nothing of the medium is dropped by the test.
        assert c.ok("begin_enrollment_over_ble", {"deviceId": found(c, a)}) is None
        failed = c.wait_event("onEnrollmentFailed", timeout=30)
        assert failed["enrollId"] == "" and failed["error"]["message"] == \
            "transport error: peer has no open enrollment offer", failed
        a.stop(), b.stop()
        assert keys_of(b.home / "data" / "pellun", b.env)["account_seed"] == SEED
        assert roster_ids(a, pnctl_json) == roster_ids(b, pnctl_json) == ids


def test_stopping_the_ble_offer_while_the_words_wait_ends_the_joiner_at_once(headless_path, tmp_path, pnctl_json,
                                                                             broker):  # noqa: F811
    with radios(headless_path, tmp_path, pnctl_json, broker, "pnec", "ab") as (a, b):
        enroll_id, qr = ble_offer(a)
        assert b.ok("begin_enrollment_over_ble_qr", {"deviceId": found(b, a), "qrUri": qr}) == enroll_id
        words = a.wait_event("onSasReady")["sas"]
        assert b.wait_event("onSasReady")["sas"] == words
        assert a.ok("stop_enrollment_offer_ble") is None
        assert b.wait_event("onEnrollmentAborted", timeout=10) == {"enrollId": enroll_id, "reason": "cancelled"}
        assert err(a.call("approve_joiner_ble", {"enrollId": enroll_id, "expectedSas": words}))["message"] == \
            "no active BLE enrollment offer"
        assert b.ok("has_account") is False


def test_three_joiners_in_a_row_and_one_killed_and_back_all_enroll(headless_path, tmp_path, pnctl_json,
                                                                    broker):  # noqa: F811
    with radios(headless_path, tmp_path, pnctl_json, broker, "pnef", "abcd") as (a, b, c, d):
        ids = [a.ok("get_device_id")]
        for joiner in (b, c, d):
            enroll_id, _ = ble_offer(a)
            started = time.monotonic()
            assert joiner.ok("begin_enrollment_over_ble", {"deviceId": found(joiner, a)}) is None
            if joiner is c:
                # Killed at the words, and started again: the dead device's link and role
                # are cleared at once, and a new offer is joined without a wait for a sweep.
                assert joiner.wait_event("onSasReady", timeout=30)["enrollId"] == enroll_id
                a.wait_event("onSasReady", lambda p: p["enrollId"] == enroll_id)
                joiner.kill()
                a.wait_event("onEnrollmentFailed", lambda p: p["enrollId"] == enroll_id, timeout=30)
                joiner.launch()
                joiner.start()
                assert joiner.ok("start_ble_control") == {"running": True, "canAdvertise": True}
                enroll_id, _ = ble_offer(a)
                started = time.monotonic()
                assert joiner.ok("begin_enrollment_over_ble", {"deviceId": found(joiner, a, timeout=60)}) is None
            words = joiner.wait_event("onSasReady", timeout=60)["sas"]
            assert a.wait_event("onSasReady", lambda p: p["enrollId"] == enroll_id)["sas"] == words
            assert a.ok("approve_joiner_ble", {"enrollId": enroll_id, "expectedSas": words}) is None
            assert joiner.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
            assert a.wait_event("onEnrollmentCompleted") == joiner.wait_event("onEnrollmentCompleted")
            # Well under the two minutes after which an unproved link is swept:
            # a loaded machine may take a while, but never waits for the sweep.
            assert time.monotonic() - started < 75
            assert joiner.ok("get_account_id") == a.ok("get_account_id")
            ids.append(joiner.ok("get_device_id"))
        for inst in (a, b, c, d):
            inst.stop()
        assert roster_ids(a, pnctl_json) == sorted(ids)


def test_a_dial_that_ends_without_a_link_is_told_to_the_page(headless_path, tmp_path, pnctl_json,
                                                             broker):  # noqa: F811
    with radios(headless_path, tmp_path, pnctl_json, broker, "pneg", "ab") as (a, b):
        ble_offer(a)
        a_addr = found(b, a)
        # A's radio goes off the air: B's dial gets no link, and B's page hears it.
        ctl(broker, "power", a_addr, "off")
        assert b.ok("begin_enrollment_over_ble", {"deviceId": a_addr}) is None
        failed = b.wait_event("onEnrollmentFailed", timeout=60)
        assert failed == {"enrollId": "", "error": failed["error"]}
        assert failed["error"]["message"] == "transport error: the Bluetooth LE dial to the device ended without a link"


def unified_row(a, token, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for row in a.ok("list_unified_devices"):
            if row.get("ble_token") == token and row.get("ble_addr"):
                return row
        time.sleep(0.2)
    raise AssertionError(a.ok("list_unified_devices"))


def test_an_invite_declined_then_accepted_enrolls_the_invited_device(headless_path, tmp_path, pnctl_json,
                                                                    broker):  # noqa: F811
    with radios(headless_path, tmp_path, pnctl_json, broker, "pned", "ac") as (a, c):
        assert err(a.call("invite_device_to_account", {"deviceKey": "nobody"}))["message"] == \
            "no armed enrollment offer; call start_enrollment_offer_ble first"
        enroll_id, _ = ble_offer(a)
        assert err(a.call("invite_device_to_account", {"deviceKey": "nobody"}))["message"] == \
            "no unified device with key nobody"
        assert c.ok("register_enrollment_listener") is None
        key = unified_row(a, tag_of(c))["key"]

        assert a.ok("invite_device_to_account", {"deviceKey": key}) is None
        invite = c.wait_event("onEnrollmentInvite", timeout=30)
        assert invite == {"enrollId": enroll_id, "offererName": "desk", "offererDeviceType": "desktop",
                          "offererAccountId": a.ok("get_account_id")}
        assert err(c.call("decline_enrollment_invite", {"enrollId": enroll_id.upper()}))["message"] == \
            "no pending invite for enroll_id"
        assert c.ok("decline_enrollment_invite", {"enrollId": enroll_id}) is None
        assert a.wait_event("onEnrollmentAborted", timeout=10) == {"enrollId": enroll_id, "reason": "declined"}

        key = unified_row(a, tag_of(c))["key"]
        assert a.ok("invite_device_to_account", {"deviceKey": key}) is None
        assert c.wait_event("onEnrollmentInvite", timeout=30)["enrollId"] == enroll_id
        assert c.ok("accept_enrollment_invite", {"enrollId": enroll_id}) is None
        words = a.wait_event("onSasReady")["sas"]
        assert c.wait_event("onSasReady")["sas"] == words
        assert a.ok("approve_joiner_ble", {"enrollId": enroll_id, "expectedSas": words}) is None
        assert c.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
        assert a.wait_event("onEnrollmentCompleted") == c.wait_event("onEnrollmentCompleted")
        assert c.ok("get_account_id") == a.ok("get_account_id")


def first_of(insts, names, timeout=60):
    """(instance, event name, payload) of the first of these events on any of them."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for inst in insts:
            for ev in inst.host.events:
                if ev["name"] in names:
                    return inst, ev["name"], ev["payload"]
            try:
                inst.host.take(timeout=0.05)
            except queue.Empty:
                pass
    raise AssertionError("none of " + ", ".join(names))


def test_a_ble_and_a_tcp_joiner_race_for_one_shared_offer(headless_path, tmp_path, pnctl_json,
                                                          broker):  # noqa: F811
    with radios(headless_path, tmp_path, pnctl_json, broker, "pnee") as (a, b, c):
        enroll_id = a.ok("start_enrollment_offer")
        qr = a.ok("enrollment_offer_qr")
        assert a.ok("start_enrollment_offer_ble") == qr and f"/{a.addr}:53319/" in qr
        assert b.ok("begin_enrollment_over_ble", {"deviceId": found(b, a)}) is None
        assert c.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
        words = a.wait_event("onSasReady")["sas"]
        winner, name, payload = first_of([b, c], {"onSasReady"})
        loser = c if winner is b else b
        assert payload["sas"] == words
        lost = loser.wait_event("onEnrollmentFailed", timeout=60)
        assert lost["enrollId"] in ("", enroll_id), lost
        assert not any(ev["name"] == "onSasReady" for ev in loser.host.events)
        # The approval of the path that did not take the offer reaches the one that did.
        other = "approve_joiner" if winner is b else "approve_joiner_ble"
        assert a.ok(other, {"enrollId": enroll_id, "expectedSas": words}) is None
        assert winner.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
        assert a.wait_event("onEnrollmentCompleted") == winner.wait_event("onEnrollmentCompleted")
        assert winner.ok("has_account") is True and loser.ok("has_account") is False

"""Device enrollment over the LAN between two complete instances (pn-headless),
each in a network namespace of its own: A, a device of an account, offers;
B joins by the QR text or by the typed code after discovery heard A's beacon;
both show the same six words; after A's user approves them and B's user
confirms them B holds the account. Foreign programs in a third namespace
take A's offer first (junk, silence), listen to its beacons, or hold its
port; a joiner written in python from the published formulas checks the
credential byte for byte. A joined B with a server address registers once
with the test account server and sends A a file as a device of the account.
Needs root for `ip netns`."""

import hashlib
import json
import os
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from headless import headless_path  # noqa: F401 (fixture)
from identity_files import keys_of
from instances import SUBNET, Host, Instance
from netns import NsRun, Segment, namespaces_permitted
from paired_send import Receiver
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

HERE = Path(__file__).resolve().parent
SEED = bytes([0x5E] * 32)


@contextmanager
def offer_segment(headless_path, tmp_path, pnctl_json, tag):  # noqa: F811
    """A (.1, a device of the account), B (.2, no account) and a bare C (.3)."""
    namespaces_permitted(tag)
    seg = Segment(tag)
    addr = {x: f"{SUBNET}.{i + 1}" for i, x in enumerate("abc")}
    made = []
    try:
        seg.up(addr)
        a = Instance(headless_path, seg.ns("a"), addr["a"], tmp_path / "a")
        made.append(a)
        pnctl_json("identity-create", str(tmp_path / "a" / "data" / "pellun"), SEED.hex(), "desk", "desktop", env=a.env)
        b = Instance(headless_path, seg.ns("b"), addr["b"], tmp_path / "b")
        made.append(b)
        a.start(), b.start()
        yield a, b, Host(seg.ns("c"), addr["c"])
    finally:
        for inst in made:
            inst.stop()
        seg.down()


@pytest.fixture
def segment(headless_path, tmp_path, pnctl_json):  # noqa: F811
    with offer_segment(headless_path, tmp_path, pnctl_json, "pn63") as s:
        yield s


def peer(host, *args, timeout=60):
    out = subprocess.run(["ip", "netns", "exec", host.ns, sys.executable, str(HERE / "enroll_peer.py"), *args],
                         capture_output=True, text=True, timeout=timeout, check=True)
    return json.loads(out.stdout.splitlines()[-1])


def err(reply):
    assert not reply["ok"], reply
    return reply["error"]


def roster_ids(inst, pnctl_json):
    shown = pnctl_json("roster-show", str(inst.home / "data" / "pellun"), env=inst.env)
    return sorted(d["device_id"] for d in shown["devices"])


def offer(a):
    enroll_id = a.ok("start_enrollment_offer")
    qr, code = a.ok("enrollment_offer_qr"), a.ok("enrollment_offer_code")
    assert qr.startswith(f"pn-enroll://v1/{enroll_id}/{a.addr}:53319/")
    assert len(code) == 6 and code.isdigit()
    return enroll_id, qr, code


def test_a_joiner_by_qr_takes_the_account_after_junk_took_nothing(segment, pnctl_json):
    a, b, c = segment
    assert a.ok("can_enroll") is True and b.ok("can_enroll") is False
    enroll_id, qr, code = offer(a)

    # Any host can connect: a first line that is not this offer's hello is closed and the offer waits.
    junk = peer(c, "junk", a.addr, '{"type":"enroll-hello","enrollId":"' + "0" * 32 + '"}')
    assert junk == {"closed": True, "after": junk["after"], "reply": ""}
    assert peer(c, "junk", a.addr, "x*300000")["closed"]

    assert b.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
    words_a = a.wait_event("onSasReady")
    words_b = b.wait_event("onSasReady")
    assert words_a == words_b and len(words_a["sas"]) == 6 and words_a["enrollId"] == enroll_id
    assert err(a.call("approve_joiner", {"enrollId": enroll_id.upper(), "expectedSas": words_a["sas"]}))[
        "message"].endswith("enroll_id does not match offer")
    assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words_a["sas"]}) is None
    assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words_b["sas"]}) is None
    done_a = a.wait_event("onEnrollmentCompleted")
    done_b = b.wait_event("onEnrollmentCompleted")
    assert done_a == done_b
    assert b.ok("has_account") is True
    assert b.ok("get_account_id") == a.ok("get_account_id")
    assert err(b.call("begin_enrollment_from_qr", {"qrUri": qr}))["code"] == "AccountExists"
    b_id = b.ok("get_device_id")
    a_id = a.ok("get_device_id")
    a.stop(), b.stop()
    assert keys_of(b.home / "data" / "pellun", b.env)["account_seed"] == SEED
    assert roster_ids(a, pnctl_json) == roster_ids(b, pnctl_json) == sorted([a_id, b_id])


def test_typed_codes_find_the_newest_offer_and_other_words_end_both(segment, pnctl_json):
    a, b, c = segment
    a_id = a.ok("get_device_id")
    first_id, first_qr, first_code = offer(a)
    second_id, second_qr, second_code = offer(a)
    assert second_id != first_id and second_qr != first_qr
    heard = peer(c, "beacons", "4.5")
    # The newest offer alone, and beside it its device's name.
    name = f"pn-enroll-name://v1/{second_id}/desk"
    assert heard and set(h.strip() for h in heard) == {second_qr, name}

    assert b.ok("start_enroll_discovery") is None
    seen = b.wait_event("onEnrollOfferSeen", lambda p: p["enrollId"] == second_id and p["enrolledDisplayName"])
    assert seen == {"enrollId": second_id, "enrolledDeviceAddress": f"{a.addr}:53319", "enrolledDisplayName": "desk"}
    assert err(b.call("begin_enrollment_from_code", {"numericCode": "12345", "enrollId": ""}))["message"].endswith(
        "numeric_code must be 6 digits")
    assert b.ok("begin_enrollment_from_code", {"numericCode": second_code, "enrollId": ""}) == second_id
    words = a.wait_event("onSasReady")["sas"]
    assert b.wait_event("onSasReady")["sas"] == words
    other = list(reversed(words)) if words != list(reversed(words)) else ["zoo"] * 6
    assert a.ok("approve_joiner", {"enrollId": second_id, "expectedSas": other}) is None
    assert a.wait_event("onEnrollmentAborted") == {"enrollId": second_id, "reason": "sas-mismatch"}
    assert b.wait_event("onEnrollmentAborted") == {"enrollId": second_id, "reason": "sas-mismatch"}
    assert b.ok("has_account") is False

    # B's user cancels at the words: B hears "cancelled", A's exchange reads the joiner's match false
    # while its own user still looks at the words, and ends.
    cancelled_id, _, cancelled_code = offer(a)
    b.wait_event("onEnrollOfferSeen", lambda p: p["enrollId"] == cancelled_id)
    assert b.ok("begin_enrollment_from_code", {"numericCode": cancelled_code, "enrollId": cancelled_id}) == cancelled_id
    words = b.wait_event("onSasReady")["sas"]
    assert b.ok("cancel_enrollment_join") is None and b.ok("cancel_enrollment_join") is None
    assert b.wait_event("onEnrollmentAborted") == {"enrollId": cancelled_id, "reason": "cancelled"}
    assert a.wait_event("onSasReady")["sas"] == words
    assert a.wait_event("onEnrollmentAborted") == {"enrollId": cancelled_id, "reason": "sas-mismatch"}

    third_id, _, third_code = offer(a)
    b.wait_event("onEnrollOfferSeen", lambda p: p["enrollId"] == third_id)
    assert b.ok("begin_enrollment_from_code", {"numericCode": third_code, "enrollId": third_id}) == third_id
    words = a.wait_event("onSasReady")["sas"]
    assert b.wait_event("onSasReady")["sas"] == words
    assert a.ok("approve_joiner", {"enrollId": third_id, "expectedSas": words}) is None
    assert b.ok("confirm_enrollment_sas", {"enrollId": third_id, "expectedSas": words}) is None
    b.wait_event("onEnrollmentCompleted")
    a.wait_event("onEnrollmentCompleted")
    assert b.ok("get_account_id") == a.ok("get_account_id")
    assert a.ok("stop_enrollment_offer") is None
    assert err(a.call("enrollment_offer_qr"))["message"].endswith("no active enrollment offer")
    assert err(a.call("enrollment_offer_code"))["message"].endswith("no active enrollment offer")
    b_id = b.ok("get_device_id")
    a.stop(), b.stop()
    assert roster_ids(a, pnctl_json) == sorted([a_id, b_id])


def test_a_python_joiner_opens_the_credential_and_a_held_port_fails_the_start(segment):
    a, b, c = segment
    enroll_id, qr, code = offer(a)
    # A silent connection is closed after the first-line wait and takes nothing.
    silent = peer(c, "silent", a.addr, "20", timeout=40)
    assert silent["closed"] and 9 <= silent["after"] <= 15
    joiner = subprocess.Popen(["ip", "netns", "exec", c.ns, sys.executable, str(HERE / "enroll_peer.py"), "join", qr],
                              stdout=subprocess.PIPE, text=True)
    try:
        derived = json.loads(joiner.stdout.readline())
        assert derived["code"] == code
        offered = json.loads(joiner.stdout.readline())["offered"]
        assert a.wait_event("onSasReady")["sas"] == offered == derived["words"]
        assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": offered}) is None
        opened = json.loads(joiner.stdout.readline())
    finally:
        joiner.wait(timeout=30)
    assert opened["canonical"] and opened["did_is_mine"] and opened["name"] == "python joiner"
    assert opened["aid"] == opened["seed_pub"]
    assert opened["keys"] == ["aid", "cert", "seed", "roster"] + (["profile"] if opened["profile"] else [])
    assert opened["roster"] == 1
    a.wait_event("onEnrollmentCompleted")

    holder = subprocess.Popen(["ip", "netns", "exec", a.ns, sys.executable, str(HERE / "enroll_peer.py"), "hold", "30"],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        failed = err(a.call("start_enrollment_offer"))
        assert failed["code"] == "Transport" and "port 53319" in failed["message"]
        # Nothing goes on announcing the offer the failed start replaced.
        assert peer(c, "beacons", "2.5") == []
        assert err(a.call("enrollment_offer_code"))["message"].endswith("no active enrollment offer")
    finally:
        holder.kill()
        holder.wait()


def registrations(server, aid):
    path = f"/api/v1/accounts/{aid}/devices"
    return [e for e in server.requests() if e.get("method") == "POST" and e.get("path") == path]


def test_the_joined_device_registers_once_and_sends_the_offerer_a_file(segment, pn_server, pnctl_path):  # noqa: F811
    a, b, _ = segment
    server = pn_server(netns=b.ns)
    assert b.ok("set_server_url", {"url": f"ws://127.0.0.1:{server.port}/ws"}) is None
    enroll_id, qr, _ = offer(a)
    assert b.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
    words = a.wait_event("onSasReady")["sas"]
    assert b.wait_event("onSasReady")["sas"] == words
    assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words}) is None
    assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
    b.wait_event("onEnrollmentCompleted")
    a.wait_event("onEnrollmentCompleted")
    aid, a_id, b_id = a.ok("get_account_id"), a.ok("get_device_id"), b.ok("get_device_id")

    # The follow-up registers B and then publishes its key; wait for the publish.
    sync_path = f"/api/v1/sync/{aid}/fields"
    deadline = time.monotonic() + 30
    while not any(e.get("method") == "PUT" and e.get("path") == sync_path for e in server.requests()):
        assert time.monotonic() < deadline, server.requests()
        time.sleep(0.2)
    [registered] = registrations(server, aid)
    assert registered["status"] == 200 and b_id in registered["body"]["text"], registered
    assert b.ok("server_link_status")["registered"] is True
    a.stop(), b.stop()
    assert len(registrations(server, aid)) == 1

    # B sends A a file as a device of the account: no pairing, the roster alone.
    downloads = a.home / "downloads"
    downloads.mkdir()
    note = b.home / "note.bin"
    note.write_bytes(os.urandom(70_001))
    a_dir, b_dir = str(a.home / "data" / "pellun"), str(b.home / "data" / "pellun")
    rx = Receiver(pnctl_path, a.ns, a_dir, a.env, str(downloads), bind=a.addr)
    try:
        assert rx.wait_for("started", timeout=90), rx.all
        tx = NsRun(pnctl_path, b.ns, ["send-run", b_dir, a_id, f"{a.addr}:53318", str(note)], b.env)
        assert tx.finish(60) == 0, (tx.all, tx.stderr[-30:], rx.all)
    finally:
        rx_err = rx.stop()
    got = downloads / note.name
    assert got.is_file(), (rx.all, rx_err[-3000:])
    assert hashlib.sha256(got.read_bytes()).digest() == hashlib.sha256(note.read_bytes()).digest()

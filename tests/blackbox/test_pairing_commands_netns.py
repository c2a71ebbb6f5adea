"""Nearby pairing through the page's commands only, between two complete
instances (pn-headless), each in a network namespace of its own: both show
the same six words and confirm them, both report verified and paired, the
side that confirms last quits at once and its confirmation still reaches
the peer, and after a restart of both the pairing is still there. A damaged
pairings.bin is set aside at the next start. With one side turning the
words down (the page's cancel, or words that differ), both report the
failure and neither keeps a record. Needs root for `ip netns`."""

import json
import os
import queue
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from headless_send import add_addresses
from instances import (ALIAS_SUBNET, SUBNET, Instance, crowded_hosts, on_segment, three_hosts,  # noqa: F401 (fixture)
                       two_instances)
from netns import NsRun, namespaces_permitted, sh

HERE = Path(__file__).resolve().parent


def visible(inst):
    assert inst.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
    assert inst.ok("start_nearby_discovery") is None
    inst.ok("start_receiver")


def pairing_records(inst):
    """The stored pairings as the page's debug snapshot reports them."""
    snapshot = json.loads(inst.ok("debug_snapshot"))
    section = snapshot["services"]["nearby_pairing"]
    return section["completed_records"], [r["peer"] for r in section["records"]]


def named(inst, name):
    return [e["payload"] for e in inst.host.events if e["name"] == name]


def said(inst, text, timeout=20):
    """Whether `inst`'s standard error held `text` within `timeout` s: another
    thread reads it, so a line written before an answer may trail that answer."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if any(text in line for line in list(inst.host.stderr)):
            return True
        time.sleep(0.05)
    return False


def restart(inst):
    inst.stop()
    inst.launch()
    return inst.start()


def begin_and_show(a, b, b_id):
    """A begins a pairing with B; both show the same six words."""
    pairing = a.ok("begin_pairing", {"deviceId": b_id})
    sas_a = a.wait_event("onPairingSasReady", lambda p: p["pairing_id"] == pairing, timeout=30)
    sas_b = b.wait_event("onPairingSasReady", lambda p: p["pairing_id"] == pairing, timeout=30)
    assert sas_a["sas"] == sas_b["sas"] and len(sas_a["sas"]) == 6
    return pairing, sas_a["sas"]


def test_two_instances_pair_by_the_words_and_keep_it_across_a_restart(two_instances):  # noqa: F811
    a, b = two_instances
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    for inst in (a, b):
        visible(inst)
    a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
    pairing, words = begin_and_show(a, b, b_id)
    assert b.ok("confirm_pairing_sas", {"pairingId": pairing, "expectedSas": words}) is None
    assert b.wait_event("onPairingWaiting")["pairing_id"] == pairing
    # A confirms last, so it verifies first and still owes B its
    # confirmation when it quits right after.
    assert a.ok("confirm_pairing_sas", {"pairingId": pairing, "expectedSas": words}) is None
    # Under load A may not have read B's confirmation yet when its own goes
    # out: then A waits for it as well, and quits once it has verified.
    if named(a, "onPairingWaiting"):
        a.wait_event("onPairingVerified", timeout=30)
    assert a.host.close(timeout=30) == 0, "".join(a.host.stderr[-30:])
    assert named(a, "onPairingVerified") == [{"pairing_id": pairing, "device_id": b_id}]
    assert {"device_id": b_id, "state": "paired"} in named(a, "onPairingStateChanged")
    assert b.wait_event("onPairingVerified", timeout=30) == {"pairing_id": pairing, "device_id": a_id}
    assert b.wait_event("onPairingStateChanged", lambda p: p["state"] == "paired")["device_id"] == a_id
    assert not named(a, "onPairingFailed") and not named(b, "onPairingFailed")

    # A restart of both: each still holds the other's pairing.
    a.launch()
    a.start()
    restart(b)
    for inst, other in ((a, b_id), (b, a_id)):
        count, peers = pairing_records(inst)
        assert count == 1 and peers[0].startswith(other[:16]), (count, peers)

    # One flipped byte: the next start logs the store's unreadable line,
    # starts without the pairing and keeps the damaged file aside.
    b.stop()
    store = Path(b.home) / "data" / "pellun" / "pairings.bin"
    damaged = bytearray(store.read_bytes())
    damaged[len(damaged) // 2] ^= 0x01
    store.write_bytes(bytes(damaged))
    restart(b)
    assert pairing_records(b) == (0, [])
    assert said(b, "pairing record store unreadable, starting empty"), "".join(b.host.stderr[-20:])
    assert not store.exists()
    assert (store.parent / "pairings.bin.corrupt").read_bytes() == bytes(damaged)


def pair_by_words(a, b, b_id):
    """A pairs with B; both confirm the words and both verify."""
    pairing, words = begin_and_show(a, b, b_id)
    assert b.ok("confirm_pairing_sas", {"pairingId": pairing, "expectedSas": words}) is None
    assert a.ok("confirm_pairing_sas", {"pairingId": pairing, "expectedSas": words}) is None
    for inst in (a, b):
        inst.wait_event("onPairingVerified", lambda p: p["pairing_id"] == pairing, timeout=30)
    return pairing


def eventually(check, inst, timeout=10):
    """Whether `check` holds within `timeout` seconds, reading `inst`'s events meanwhile."""
    end = time.monotonic() + timeout
    while not check():
        if time.monotonic() > end:
            return False
        try:
            inst.host.take(timeout=0.5)
        except queue.Empty:
            pass
    return True


def rows_of(inst, peer):
    return [r for r in inst.ok("list_unified_devices") if r["device_id"] == peer]


def last_row_event(inst, peer):
    said = [e["payload"]["device"] for e in inst.host.events
            if e["name"] in ("onUnifiedDeviceAppeared", "onUnifiedDeviceUpdated")
            and e["payload"]["device"]["device_id"] == peer]
    return said[-1] if said else None


def test_an_unpair_reaches_the_peer_and_they_pair_again_without_a_restart(two_instances):  # noqa: F811
    a, b = two_instances
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    for inst in (a, b):
        visible(inst)
    a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
    pair_by_words(a, b, b_id)
    for inst, peer in ((a, b_id), (b, a_id)):
        assert [r["paired"] for r in rows_of(inst, peer)] == [True], rows_of(inst, peer)

    assert a.ok("unpair_device", {"deviceId": b_id}) is None
    assert a.wait_event("onPairingStateChanged", lambda p: p["state"] == "unpaired")["device_id"] == b_id
    # The notice reaches B over the LAN, with no other command on either side.
    assert b.wait_event("onPairingStateChanged", lambda p: p["state"] == "unpaired", timeout=10)["device_id"] == a_id
    assert eventually(lambda: any("verified unpair from " + a_id[:16] in line for line in b.host.stderr), b), \
        "".join(b.host.stderr[-20:])
    for inst, peer in ((a, b_id), (b, a_id)):
        assert pairing_records(inst) == (0, [])
        # A row only the pairing vouched for goes; the device's announces
        # bring it back as a device seen on the LAN, not paired.
        assert eventually(lambda: [r["paired"] for r in rows_of(inst, peer)] == [False], inst), rows_of(inst, peer)
        assert not last_row_event(inst, peer)["paired"]

    # They pair again, with no restart in between.
    pair_by_words(a, b, b_id)
    for inst, peer in ((a, b_id), (b, a_id)):
        count, peers = pairing_records(inst)
        assert count == 1 and peers[0].startswith(peer[:16]), (count, peers)
        assert [r["paired"] for r in rows_of(inst, peer)] == [True], rows_of(inst, peer)


def move_address(ns, old, new):
    """The namespace's LAN link trades address `old` for `new`."""
    if old:
        sh("ip", "netns", "exec", ns, "ip", "addr", "del", f"{old}/24", "dev", "pnlan0")
    if new:
        sh("ip", "netns", "exec", ns, "ip", "addr", "add", f"{new}/24", "dev", "pnlan0")
    # A link left without an address lost its routes with it.
    sh("ip", "netns", "exec", ns, "ip", "route", "replace", "default", "dev", "pnlan0")


def test_an_unpair_notice_reaches_the_peer_back_at_a_new_address_and_never_a_forger(three_hosts):  # noqa: F811
    """A unpairs B while B is away; C listens at B's old address. B comes
    back 15 s later at another address: it hears of the unpair within 10 s,
    and C got nothing the pairing key does not open."""
    a, b, c = three_hosts
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    for inst in (a, b):
        visible(inst)
    a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
    pair_by_words(a, b, b_id)

    old = b.addr
    b.stop()
    away = time.monotonic()
    move_address(b.ns, old, f"{SUBNET}.12")
    move_address(c.ns, None, old)
    sh("ip", "netns", "exec", a.ns, "ip", "neigh", "flush", "all")  # A finds C at B's old address
    plan = {"bind": old, "hold_s": 90, "hold_conn_s": 15}
    forger = NsRun("/usr/bin/python3", c.ns, [HERE / "control_listener.py", json.dumps(plan)], {}, stdin=True)
    try:
        assert forger.wait_for("listening", timeout=10), forger.stderr
        assert a.ok("unpair_device", {"deviceId": b_id}) is None
        assert a.wait_event("onPairingStateChanged", lambda p: p["state"] == "unpaired")["device_id"] == b_id
        time.sleep(max(0.0, 15 - (time.monotonic() - away)))  # B is away for 15 s

        b.launch()
        b.start()
        visible(b)
        heard = time.monotonic()
        assert b.wait_event("onPairingStateChanged", lambda p: p["state"] == "unpaired", timeout=12)["device_id"] == a_id
        assert time.monotonic() - heard < 10 + 2  # within 10 s of its first announce
        assert pairing_records(b) == (0, [])
        # What reached the forger: the seal-salt advert, whose MAC opens
        # nothing; no pair-state line and no sealed frame.
        kinds = [json.loads(e["text"]).get("type") for e in forger.events("line")]
        assert kinds and set(kinds) <= {"seal-salt"}, forger.events("line")
    finally:
        forger.proc.stdin.close()
        forger.proc.wait(timeout=30)


def forger_at(c, victim, seconds=90):
    """C repeats the victim's announce from each of its aliases and records
    every line sent to those aliases' control ports."""
    plan = {"local": c.addr, "victim": victim, "seconds": seconds, "say_heard": True, "sources": list(c.addrs[1:]),
            "record": True}
    forger = NsRun("/usr/bin/python3", c.ns, [HERE / "discovery_peer.py", "forge", json.dumps(plan)], {})
    assert forger.wait_for("heard", timeout=10), forger.stderr
    return forger


def test_an_unpair_notice_reaches_the_peer_back_past_a_forger_naming_it_from_eight_addresses(crowded_hosts):  # noqa: F811
    """C repeats B's announce from eight aliases and holds every connection
    to them open, answering nothing. A unpairs B while B is away; B comes
    back 15 s later at a new address: it hears of the unpair within 10 s,
    and C got nothing the pairing key does not open."""
    a, b, c = crowded_hosts
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    for inst in (a, b):
        visible(inst)
    a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
    pair_by_words(a, b, b_id)
    forger = forger_at(c, b.addr)
    try:
        old = b.addr
        b.stop()
        away = time.monotonic()
        move_address(b.ns, old, f"{SUBNET}.12")
        assert a.ok("unpair_device", {"deviceId": b_id}) is None
        assert a.wait_event("onPairingStateChanged", lambda p: p["state"] == "unpaired")["device_id"] == b_id
        time.sleep(max(0.0, 15 - (time.monotonic() - away)))

        b.launch()
        b.start()
        visible(b)
        heard = time.monotonic()
        told = b.wait_event("onPairingStateChanged", lambda p: p["state"] == "unpaired", timeout=12)
        assert told and told["device_id"] == a_id, "".join(a.host.stderr[-40:])
        assert time.monotonic() - heard < 10 + 2
        assert pairing_records(b) == (0, [])
        kinds = [json.loads(e["text"]).get("type") for e in forger.events("line")]
        assert set(kinds) <= {"seal-salt"}, forger.events("line")
    finally:
        forger.kill()


def test_a_forger_naming_an_offline_paired_device_neither_keeps_it_online_nor_draws_its_sends(crowded_hosts):  # noqa: F811
    """A and B pair; B is on A's LAN, proven there. C repeats B's announce
    from eight aliases; B's process ends. Within 25 s A shows B off the LAN,
    however loud C is, and a send A's user starts meanwhile sends C nothing."""
    a, b, c = crowded_hosts
    b_id = b.ok("get_nearby_device_id")
    for inst in (a, b):
        visible(inst)
    a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
    pair_by_words(a, b, b_id)
    # Shown on the LAN where it proved itself, and when (B's next announce
    # after the pairing is checked against what the pairing proved).
    assert eventually(lambda: [(r["on_lan"], r["lan_control_addr"], bool(r["lan_proven_at_ms"]))
                               for r in rows_of(a, b_id)] == [(True, f"{b.addr}:53318", True)], a, timeout=10), \
        rows_of(a, b_id)
    forger = forger_at(c, b.addr)
    try:
        time.sleep(1)  # A hears C's copies
        b.kill()
        gone = time.monotonic()
        assert eventually(lambda: [r["on_lan"] for r in rows_of(a, b_id)] == [False], a, timeout=25), rows_of(a, b_id)
        assert time.monotonic() - gone < 25
        note = a.home / "for-b.txt"
        note.write_text("for B only\n")
        meta = a.ok("read_file_meta", {"localPath": str(note), "blockSize": 0})
        a.call("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": [meta]}, timeout=120)
        for _ in range(6):  # the announces C keeps sending bring no retry to it either
            assert not eventually(lambda: forger.events("line"), a, timeout=1), forger.events("line")
        assert not forger.events("line"), forger.events("line")
        assert [r["on_lan"] for r in rows_of(a, b_id)] == [False], rows_of(a, b_id)
    finally:
        forger.kill()


def test_a_forged_announce_never_shows_an_offline_paired_device_online(three_hosts):  # noqa: F811
    """C copies B's announce and repeats it as its own; B goes away and A
    restarts, so only C's copies speak for B: A keeps B offline and never at
    C's address. B back at its own address is online again once its pinned
    certificate answers there."""
    a, b, c = three_hosts
    b_id = b.ok("get_nearby_device_id")
    for inst in (a, b):
        visible(inst)
    a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
    pair_by_words(a, b, b_id)
    plan = {"local": c.addr, "victim": b.addr, "seconds": 60, "say_heard": True}
    forger = NsRun("/usr/bin/python3", c.ns, [HERE / "discovery_peer.py", "forge", json.dumps(plan)], {})
    try:
        assert forger.wait_for("heard", timeout=10), forger.stderr
        b.stop()
        restart(a)
        visible(a)
        # The paired row comes back from the record once A hears the copies;
        # under load that may take a while.
        assert eventually(lambda: len(rows_of(a, b_id)) == 1, a, timeout=60), rows_of(a, b_id)
        end = time.monotonic() + 8
        while time.monotonic() < end:
            rows = rows_of(a, b_id)
            assert len(rows) == 1 and rows[0]["paired"], rows
            assert not rows[0]["on_lan"] and rows[0]["lan_control_addr"] != f"{c.addr}:53318", rows
            time.sleep(0.5)
        b.launch()
        b.start()
        visible(b)
        assert eventually(lambda: [r["on_lan"] for r in rows_of(a, b_id)] == [True], a, timeout=20), rows_of(a, b_id)
        row = rows_of(a, b_id)[0]
        assert row["lan_control_addr"] == f"{b.addr}:53318" and row["lan_proven_at_ms"], row
    finally:
        forger.kill()


def test_a_host_announcing_fresh_keys_leaves_room_for_a_real_pairing_and_a_quick_share(headless_path, tmp_path):  # noqa: F811
    """C announces a fresh key from each of eight aliases of a /24 of its
    own, so B lists each as a device nearby, and parks a ceremony with each
    at the words. Being announced buys nothing: C's host holds two places.
    A, which B sees on the LAN, pairs with B as a user would within 10 s;
    then C parks two more from a second /24, the four places strangers share
    are taken, and D still completes a quick share with B by its code. B's
    page never shows more than four strangers' words."""
    with on_segment(headless_path, tmp_path, "pn35", ("a", "b", "d"), ("c",), {"c": 8},
                    alias_subnet=ALIAS_SUBNET) as (made, hosts):
        a, b, d = made
        c = hosts[0]
        a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
        for inst in (a, b):
            visible(inst)
        a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
        b.wait_event("onNearbyDeviceAppeared", lambda p: a_id in str(p), timeout=30)
        first = list(c.addrs[1:])
        plan = {"target": b.addr, "count": 24, "hold_s": 150, "sources": first, "announce": True}
        stranger = NsRun("/usr/bin/python3", c.ns, [HERE / "pairing_stranger.py", json.dumps(plan)], {}, stdin=True)
        second = [f"10.79.10.{n}" for n in range(11, 15)]
        more = None
        try:
            done = stranger.wait_for("done", timeout=120)
            assert done, (stranger.all, stranger.stderr[-20:])
            assert done["parked"] == 2, stranger.all
            # B lists C's announced keys as devices nearby; that made no difference.
            listed = [r for r in b.ok("list_unified_devices") if r["display_name"] == "stranger"]
            assert len(listed) >= 2, listed
            started = time.monotonic()
            pairing = pair_by_words(a, b, b_id)
            assert time.monotonic() - started < 10
            assert pairing_records(b)[0] == 1

            add_addresses(c.ns, second)
            plan = {"target": b.addr, "count": 8, "hold_s": 120, "sources": second, "announce": True}
            more = NsRun("/usr/bin/python3", c.ns, [HERE / "pairing_stranger.py", json.dumps(plan)], {}, stdin=True)
            assert more.wait_for("done", timeout=60)["parked"] == 2, more.all
            # Four strangers hold their places; the quick share's code holder still gets in.
            shown = b.ok("quick_share_show")
            assert d.ok("quick_share_begin_from_code", {"code": shown["numericCode"]}, timeout=60) == b_id
            words_b = b.wait_event("onQuickShareSasReady", timeout=30)["sas"]
            words_d = d.wait_event("onQuickShareSasReady", timeout=30)["sas"]
            assert words_b == words_d
            assert b.ok("quick_share_confirm_sas", {"expectedSas": words_b}) is None
            assert d.ok("quick_share_confirm_sas", {"expectedSas": words_d}) is None
            assert b.wait_event("onQuickShareEstablished")["peer_device_id"] == d.ok("get_nearby_device_id")

            strangers = [p for p in named(b, "onPairingSasReady") if p["pairing_id"] != pairing]
            assert len(strangers) == 4, strangers
        finally:
            for run in (stranger, more):
                if run is not None:
                    run.proc.stdin.close()
                    run.proc.wait(timeout=30)


def test_words_turned_down_on_one_side_fail_both_and_keep_no_record(two_instances):  # noqa: F811
    a, b = two_instances
    b_id = b.ok("get_nearby_device_id")
    for inst in (a, b):
        visible(inst)
    a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)

    # B's user says the words differ: the page cancels; then a second try
    # where B's answer names other words.
    cases = [
        ("cancel_pairing", lambda pid: {"pairingId": pid}, ("Cancelled", ""), ("Cancelled", "")),
        ("confirm_pairing_sas", lambda pid: {"pairingId": pid, "expectedSas": ["zoo"] * 6},
         ("VerificationFailed", "nearby pairing: SAS mismatch"),
         ("VerificationFailed", "nearby pairing peer abort: sas-mismatch")),
    ]
    for command, answer, on_b, on_a in cases:
        pairing, words = begin_and_show(a, b, b_id)
        assert words != ["zoo"] * 6
        assert b.ok(command, answer(pairing)) is None
        failed_b = b.wait_event("onPairingFailed", lambda p: p["pairing_id"] == pairing, timeout=30)["reason"]
        failed_a = a.wait_event("onPairingFailed", lambda p: p["pairing_id"] == pairing, timeout=30)["reason"]
        assert failed_b["code"] == on_b[0] and on_b[1] in failed_b["message"], (command, failed_b)
        assert failed_a["code"] == on_a[0] and on_a[1] in failed_a["message"], (command, failed_a)
        # The ceremony is over on A too: its words can no longer be confirmed.
        late = a.call("confirm_pairing_sas", {"pairingId": pairing, "expectedSas": words})
        assert not late["ok"], late
    assert not named(a, "onPairingVerified") and not named(b, "onPairingVerified")
    for inst in (a, b):
        assert pairing_records(inst) == (0, [])
        assert pairing_records(restart(inst)) == (0, [])


def test_with_only_a_loopback_no_pairing_code_is_issued(headless_path, tmp_path):  # noqa: F811
    """Alone in a namespace with only its loopback, a code would name no
    address a scanner could reach."""
    namespaces_permitted("ppq")
    ns = f"ppq{os.getpid()}"
    sh("ip", "netns", "add", ns)
    inst = None
    try:
        sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        inst = Instance(headless_path, ns, None, tmp_path / "alone").start()
        reply = inst.call("get_pairing_qr")
        assert not reply["ok"], reply
        assert reply["error"]["code"] == "NoRadioAvailable", reply
        assert reply["error"]["message"].endswith(
            "this device has no reachable LAN address and no BLE beacon on the air — connect to Wi-Fi, or turn "
            "Bluetooth on and make this device visible"), reply
    finally:
        if inst is not None:
            inst.stop()
        sh("ip", "netns", "del", ns, check=False)

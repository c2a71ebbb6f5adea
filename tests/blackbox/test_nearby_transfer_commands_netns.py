"""A nearby transfer through the page's commands only, between two complete
instances (pn-headless), each in a network namespace of its own: A and B are
visible and scan, A finds B and pairs with it by the six words both confirm,
A sends files, B's user accepts (or declines) the incoming session, and the
files land byte-identical in B's download directory. Needs root for
`ip netns`."""

import hashlib
import json
import os
import queue
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import three_hosts, two_instances  # noqa: F401 (fixture)
from netns import NsRun
from paired_send import digest, random_file

HERE = Path(__file__).resolve().parent


def event(inst, name, pred=lambda p: True, timeout=60):
    """The first event `name` seen so far or within `timeout` that `pred`
    accepts, wherever it stands among the others."""
    end = time.monotonic() + timeout
    while True:
        for ev in list(inst.host.events):
            if ev["name"] == name and pred(ev["payload"]):
                return ev["payload"]
        left = end - time.monotonic()
        assert left > 0, f"no {name} within {timeout}s; stderr: " + "".join(inst.host.stderr[-30:])
        try:
            inst.host.take(timeout=min(left, 1.0))
        except queue.Empty:
            pass


def events(inst, name):
    return [ev["payload"] for ev in inst.host.events if ev["name"] == name]


def visible_and_receiving(inst):
    assert inst.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
    assert inst.ok("start_nearby_discovery") is None
    inst.ok("start_receiver")


def pair(a, b):
    b_id = b.ok("get_nearby_device_id")
    for inst in (a, b):
        visible_and_receiving(inst)
    event(a, "onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
    pairing = a.ok("begin_pairing", {"deviceId": b_id})
    sas_a = event(a, "onPairingSasReady", timeout=30)
    sas_b = event(b, "onPairingSasReady", timeout=30)
    assert sas_a["sas"] == sas_b["sas"] and len(sas_a["sas"]) == 6
    assert b.ok("confirm_pairing_sas", {"pairingId": sas_b["pairing_id"], "expectedSas": sas_b["sas"]}) is None
    assert a.ok("confirm_pairing_sas", {"pairingId": pairing, "expectedSas": sas_a["sas"]}) is None
    event(a, "onPairingVerified", timeout=30)
    event(b, "onPairingVerified", timeout=30)
    # Each device list now holds the other as paired, and said so in an event.
    a_id = a.ok("get_nearby_device_id")
    for inst, peer in ((a, b_id), (b, a_id)):
        assert [r["paired"] for r in inst.ok("list_unified_devices") if r["device_id"] == peer] == [True]
        said = lambda ev: (ev["name"] in ("onUnifiedDeviceAppeared", "onUnifiedDeviceUpdated")  # noqa: E731
                           and ev["payload"]["device"]["device_id"] == peer and ev["payload"]["device"]["paired"])
        end = time.monotonic() + 10
        while not any(map(said, inst.host.events)) and time.monotonic() < end:
            try:
                inst.host.take(timeout=1.0)
            except queue.Empty:
                pass
        assert any(map(said, inst.host.events)), [ev for ev in inst.host.events if "Unified" in ev["name"]]


def send(a, b, b_id, paths, answer):
    """A opens the session (it returns once B's user answered the card),
    names the files' paths and starts the transfer; B answers with `answer`
    ("accept_nearby_incoming" or "reject_incoming"). A's reply to the open."""
    metas = [a.ok("read_file_meta", {"localPath": str(p), "blockSize": 0}) for p in paths]
    opening = a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": metas})
    card = event(b, "onIncomingNearbySession", timeout=90)
    assert [f["name"] for f in card["files"]] == [p.name for p in paths], card
    assert card["session"]["sender_device_id"] == a.ok("get_nearby_device_id"), card
    assert b.ok(answer, {"sessionId": card["session"]["sessionId"]}) is None
    opened = a.host.reply(opening, timeout=40)
    if not opened["ok"]:
        return opened, None
    session = opened["value"]
    assert session == card["session"]["sessionId"], (session, card)
    assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
        {"fileId": m["fileId"], "path": str(p)} for m, p in zip(metas, paths)]}) is None
    return opened, a.host.invoke("start_transfer", {"sessionId": session})


BIG = 1024 * 1024 * 1024  # the one big file: a gibibyte of random bytes


def outbox(tmp_path, big=BIG):
    src = tmp_path / "outbox"
    src.mkdir()
    files = [src / "blocks.bin", src / "empty.txt", src / "a name \u00e9\u00e8 \u2603.txt"]
    random_file(files[0], big)
    files[1].write_bytes(b"")
    files[2].write_bytes(b"hello from a\n")
    return files


def wait_for(inst, name, count, timeout=120):
    end = time.monotonic() + timeout
    while len(events(inst, name)) < count and time.monotonic() < end:
        try:
            inst.host.take(timeout=1.0)
        except queue.Empty:
            pass
    return events(inst, name)


def test_a_paired_instance_sends_files_its_peer_accepts(two_instances, tmp_path):  # noqa: F811
    a, b = two_instances
    pair(a, b)
    b_id = b.ok("get_nearby_device_id")
    files = outbox(tmp_path)
    downloads = Path(b.ok("get_download_dir"))
    downloads.mkdir(parents=True, exist_ok=True)
    (downloads / "blocks.bin").write_bytes(b"already here")

    opened, started = send(a, b, b_id, files, "accept_nearby_incoming")
    assert opened["ok"], opened
    session = opened["value"]
    assert a.host.reply(started, timeout=600)["ok"]
    completed = wait_for(b, "onIncomingFileCompleted", len(files), timeout=120)
    assert len(completed) == len(files), (completed, "".join(b.host.stderr[-30:]))

    # Every file byte-identical; the taken name kept, the new one beside it.
    assert (downloads / "blocks.bin").read_bytes() == b"already here"
    landed = [downloads / "blocks (2).bin", downloads / files[1].name, downloads / files[2].name]
    assert sorted(c["savedPath"] for c in completed) == sorted(str(p) for p in landed)
    for src, got in zip(files, landed):
        assert digest(got) == digest(src), src.name
    # B's progress moves forward per file and ends at the file's size.
    last = {}
    for p in events(b, "onIncomingProgress"):
        assert p["committed_offset"] >= last.get(p["fileId"], 0), p
        last[p["fileId"]] = p["committed_offset"]
    sizes = {m.name: m.stat().st_size for m in files}
    assert sorted(last.values()) == sorted(sizes.values()), (last, sizes)
    # Both histories hold the session, and each side was told its history changed.
    for inst in (a, b):
        end = time.monotonic() + 30
        while session not in str(inst.ok("list_transfer_history")) and time.monotonic() < end:
            time.sleep(0.5)
        assert session in str(inst.ok("list_transfer_history")), inst.ok("list_transfer_history")
        event(inst, "onTransferHistoryChanged", timeout=10)
    # Each record names the other device as the pairing knows it, not by its id.
    a_id = a.ok("get_nearby_device_id")
    for inst, peer in ((a, b_id), (b, a_id)):
        name = [r["display_name"] for r in inst.ok("list_unified_devices") if r["device_id"] == peer]
        record = [r for r in inst.ok("list_transfer_history") if r["id"] == session]
        assert len(name) == 1 and name[0], name
        assert [(r["peer_device_id"], r["peer_display_name"]) for r in record] == [(peer, name[0])], record


def test_a_declined_session_is_reported_to_the_sender_and_writes_nothing(two_instances, tmp_path):  # noqa: F811
    a, b = two_instances
    pair(a, b)
    b_id = b.ok("get_nearby_device_id")
    files = outbox(tmp_path, big=5 * 1024 * 1024 + 3)
    downloads = Path(b.ok("get_download_dir"))
    opened, _ = send(a, b, b_id, files, "reject_incoming")
    assert not opened["ok"], opened
    print("A was told:", opened["error"])
    assert "declin" in opened["error"]["message"] or "reject" in opened["error"]["message"], opened
    assert not events(b, "onIncomingFileCompleted")
    assert not downloads.exists() or list(downloads.iterdir()) == []


def test_a_decline_ends_the_send_with_the_receivers_answer_beside_a_forged_announce(three_hosts, tmp_path):  # noqa: F811
    """B's user turns A's send down, once with C repeating B's announce as
    its own (C's control port resets every connection): each time A's reply
    and events carry B's decline, and the next send dials B and asks again."""
    a, b, c = three_hosts
    pair(a, b)
    b_id = b.ok("get_nearby_device_id")
    files = outbox(tmp_path, big=64 * 1024)
    metas = [a.ok("read_file_meta", {"localPath": str(p), "blockSize": 0}) for p in files]
    forger = None
    try:
        for round_ in range(3):
            if round_ == 1:
                plan = {"local": c.addr, "victim": b.addr, "seconds": 60, "say_heard": True}
                forger = NsRun("/usr/bin/python3", c.ns, [HERE / "discovery_peer.py", "forge", json.dumps(plan)], {})
                assert forger.wait_for("heard", timeout=10), forger.stderr
                time.sleep(1)  # A has heard C's copies, every 20 ms, as one more address of B
            failed_before = len(events(a, "onSessionFailed"))
            opening = a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": metas})
            card = b.wait_event("onIncomingNearbySession", timeout=90)
            answer = "accept_nearby_incoming" if round_ == 2 else "reject_incoming"
            assert b.ok(answer, {"sessionId": card["session"]["sessionId"]}) is None
            opened = a.host.reply(opening, timeout=40)
            if round_ == 2:
                assert opened["ok"], opened  # asked again, and this time taken
                break
            assert not opened["ok"], opened
            assert opened["error"]["message"].endswith("receiver rejected the nearby session"), (round_, opened)
            for failed in events(a, "onSessionFailed")[failed_before:]:
                assert "receiver rejected the nearby session" in json.dumps(failed), (round_, failed)
            assert "dialling the next address" not in "".join(a.host.stderr), round_
    finally:
        if forger is not None:
            forger.kill()


def stored_pairings(inst):
    """How many pairings the page's debug snapshot reports as stored."""
    return json.loads(inst.ok("debug_snapshot"))["services"]["nearby_pairing"]["completed_records"]


def quick_share(a, b):
    """A shows a quick-share code, B types it, both confirm the words."""
    from test_quick_share_commands_netns import code_of
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    for inst in (a, b):
        inst.ok("start_receiver")
    shown = a.ok("quick_share_show")
    assert shown["numericCode"] == code_of(shown["payload"])
    assert b.ok("quick_share_begin_from_code", {"code": shown["numericCode"]}, timeout=60) == a_id
    words_a = event(a, "onQuickShareSasReady")["sas"]
    words_b = event(b, "onQuickShareSasReady")["sas"]
    assert words_a == words_b
    assert a.ok("quick_share_confirm_sas", {"expectedSas": words_a}) is None
    assert b.ok("quick_share_confirm_sas", {"expectedSas": words_b}) is None
    assert event(a, "onQuickShareEstablished")["peer_device_id"] == b_id
    assert event(b, "onQuickShareEstablished")["peer_device_id"] == a_id


def test_a_quick_share_from_a_typed_code_carries_a_file(two_instances, tmp_path):  # noqa: F811
    a, b = two_instances
    quick_share(a, b)
    b_id = b.ok("get_nearby_device_id")
    src = tmp_path / "one.bin"
    src.write_bytes(os.urandom(1024 * 1024 + 5))
    downloads = Path(b.ok("get_download_dir"))
    metas = [a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})]
    opening = a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": metas})
    # B's user sees the quick share's card and takes it.
    card = event(b, "onQuickShareIncoming", timeout=60)
    assert [f["name"] for f in card["files"]] == [src.name], card
    assert b.ok("accept_nearby_incoming", {"sessionId": card["session"]["sessionId"]}) is None
    opened = a.host.reply(opening, timeout=60)
    assert opened["ok"], opened
    session = opened["value"]
    assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
        {"fileId": metas[0]["fileId"], "path": str(src)}]}) is None
    assert a.host.reply(a.host.invoke("start_transfer", {"sessionId": session}), timeout=120)["ok"]
    done = wait_for(b, "onIncomingFileCompleted", 1)
    assert len(done) == 1, "".join(b.host.stderr[-30:])
    got = downloads / src.name
    assert hashlib.sha256(got.read_bytes()).digest() == hashlib.sha256(src.read_bytes()).digest()

    # The transfer ends inside the quick share on both sides, which stays open.
    a_id = a.ok("get_nearby_device_id")
    assert event(a, "onQuickShareDone", timeout=30) == {"peer_device_id": b_id, "file_count": 1}
    assert event(b, "onQuickShareDone", timeout=30) == {"peer_device_id": a_id, "file_count": 1}

    # Nothing is saved about the other: no pairing, before and after a restart.
    assert a.ok("end_quick_share") is None
    assert event(a, "onQuickShareSessionEnded")["peer_device_id"] == b_id
    for inst in (a, b):
        assert stored_pairings(inst) == 0
        inst.stop()
        inst.launch()
        inst.start()
        assert stored_pairings(inst) == 0
        assert not [r for r in inst.ok("list_unified_devices") if r["paired"]]


def log_lines(inst, text, want, timeout=10):
    """The instance's log lines holding text, once there are want of them or
    the time is up: a reply can come back before the line that goes with it
    has been read off the instance's stderr."""
    deadline = time.monotonic() + timeout
    while True:
        lines = [line for line in inst.host.stderr if text in line]
        if len(lines) >= want or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def test_sends_to_a_peer_that_lost_the_pairing_strike_it_out_on_the_third(two_instances, tmp_path):  # noqa: F811
    """B loses its pairings (its store gone while it was down); each of A's
    three sends is answered with the unknown-peer NACK, and the third
    downgrades the pairing on A."""
    a, b = two_instances
    pair(a, b)
    b_id = b.ok("get_nearby_device_id")
    b.stop()
    (Path(b.home) / "data" / "pellun" / "pairings.bin").unlink()
    b.launch()
    b.start()
    visible_and_receiving(b)
    src = tmp_path / "note.txt"
    src.write_bytes(b"to a device that forgot us\n")
    metas = [a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})]
    for n in range(3):
        reply = a.call("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": metas}, timeout=90)
        assert not reply["ok"], reply
        nacks = log_lines(b, "LAN Candidates from an unattributable source", n + 1)
        assert len(nacks) == n + 1, "".join(b.host.stderr[-20:])
    ignored = log_lines(a, "ignoring unknown-peer NACK on conn lan-", 3)
    assert len(ignored) == 3, "".join(a.host.stderr[-30:])
    assert event(a, "onPairingStateChanged", lambda p: p["state"] == "pair-lost", timeout=10)["device_id"] == b_id
    assert stored_pairings(a) == 0


def test_a_receiver_whose_pairings_were_damaged_is_told_apart_from_a_lost_connection(two_instances, tmp_path):  # noqa: F811
    """B starts again with its pairings.bin damaged: its store is set aside
    and it no longer knows A. A's send to B fails with B's answer that it
    does not know A (the words the page turns into "pair again"), not as a
    connection that could not be made, and B is asked nothing; B's journal
    holds what its page reads to say its pairings were lost."""
    a, b = two_instances
    pair(a, b)
    b_id = b.ok("get_nearby_device_id")
    b.stop()
    store = next(b.home.rglob("pairings.bin"))
    store.write_bytes(b"PNPR\x01\x00" + os.urandom(80))
    b.launch()
    b.start()
    visible_and_receiving(b)
    assert [r["paired"] for r in b.ok("list_unified_devices") if r["device_id"] == a.ok("get_nearby_device_id")] in ([], [False])
    assert list(store.parent.glob("pairings.bin.corrupt*")), list(store.parent.iterdir())
    # B's journal keeps the entry its page's note about the lost pairings is read from.
    said = [e for e in b.ok("error_journal_read", {"limit": 200})
            if e["action"] == "pn::svc::pairing" and e["reason"].startswith("pairing record store ") and "unreadable" in e["reason"]]
    assert len(said) == 1 and said[0]["ts_ms"] > 0, said
    src = tmp_path / "note.txt"
    src.write_bytes(b"for b\n")
    meta = a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})
    # B is heard again first: its new process announces itself on the LAN.
    mark = len(a.host.events)
    end = time.monotonic() + 60
    while not any(ev["name"] in ("onUnifiedDeviceAppeared", "onUnifiedDeviceUpdated") and b_id in json.dumps(ev["payload"])
                  for ev in a.host.events[mark:]) and time.monotonic() < end:
        try:
            a.host.take(timeout=1.0)
        except queue.Empty:
            pass
    refused = a.call("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": [meta]}, timeout=120)
    assert not refused["ok"], refused
    print("A was told:", refused["error"])
    assert "replied unknown-peer on an unauthenticated connection" in refused["error"]["message"], refused
    assert not events(b, "onIncomingNearbySession")

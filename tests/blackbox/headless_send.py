"""Sends between pn-headless instances through the page's commands, one after
another or many at once: each send finds its own card on the receiver,
however many came before it."""

import queue
import subprocess
import time
from pathlib import Path

from test_nearby_transfer_commands_netns import events


def pump(inst, seconds=0.2):
    try:
        inst.host.take(timeout=seconds)
    except queue.Empty:
        pass


def cards(b):
    return [p for p in events(b, "onIncomingNearbySession")]


def new_card(b, seen, timeout=90):
    """The first card whose session is not in `seen`."""
    end = time.monotonic() + timeout
    while True:
        for c in cards(b):
            if c["session"]["sessionId"] not in seen:
                return c
        assert time.monotonic() < end, "no new card on the receiver: " + "".join(b.host.stderr[-30:])
        pump(b)


def open_send(a, b_id, paths, metas=None):
    """Opens a send session (its reply comes once the receiver answered):
    (the call id, the file metas)."""
    if metas is None:
        metas = [a.ok("read_file_meta", {"localPath": str(p), "blockSize": 0}) for p in paths]
    return a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": metas}), metas


def start(a, session, metas, paths):
    assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
        {"fileId": m["fileId"], "path": str(p)} for m, p in zip(metas, paths)]}) is None
    return a.host.invoke("start_transfer", {"sessionId": session})


def landed(b, session, timeout):
    end = time.monotonic() + timeout
    while True:
        done = [Path(p["savedPath"]) for p in events(b, "onIncomingFileCompleted") if p["sessionId"] == session]
        if done:
            return done
        assert time.monotonic() < end, "nothing landed on the receiver: " + "".join(b.host.stderr[-30:])
        pump(b)


def send_and_finish(a, b, b_id, paths, timeout=90):
    """One send that B's user accepts, to its end: its session id."""
    seen = {c["session"]["sessionId"] for c in cards(b)}
    opening, metas = open_send(a, b_id, paths)
    card = new_card(b, seen, timeout)
    assert [f["name"] for f in card["files"]] == [p.name for p in paths], card
    session = card["session"]["sessionId"]
    assert b.ok("accept_nearby_incoming", {"sessionId": session}) is None
    opened = a.host.reply(opening, timeout=timeout)
    assert opened["ok"], (opened, "".join(a.host.stderr[-30:]))
    assert opened["value"] == session
    done = a.host.reply(start(a, session, metas, paths), timeout=timeout)
    assert done["ok"], (done, "".join(a.host.stderr[-30:]))
    assert len(landed(b, session, timeout)) >= 1
    return session


def add_addresses(ns, addrs):
    """More addresses on a namespace's link, each with its /24 on the link."""
    for addr in addrs:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "addr", "add", f"{addr}/24", "dev", "pnlan0"], check=True)


def visible(inst, receiving=True):
    assert inst.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
    assert inst.ok("start_nearby_discovery") is None
    if receiving:
        inst.ok("start_receiver")


def next_event(inst, name, before, timeout=30):
    """The first event `name` after the first `before` of them."""
    end = time.monotonic() + timeout
    while True:
        got = events(inst, name)
        if len(got) > before:
            return got[before]
        assert time.monotonic() < end, f"no {name}: " + "".join(inst.host.stderr[-30:])
        pump(inst)


def pair_with(a, b):
    """A pairs with B (both already visible, B receiving) by the six words,
    however many pairings either made before."""
    b_id = b.ok("get_nearby_device_id")
    end = time.monotonic() + 30
    while not any(b_id in str(p) for p in events(a, "onNearbyDeviceAppeared")):
        assert time.monotonic() < end, "A never saw B"
        pump(a)
    sas_a_n, sas_b_n = len(events(a, "onPairingSasReady")), len(events(b, "onPairingSasReady"))
    ok_a_n, ok_b_n = len(events(a, "onPairingVerified")), len(events(b, "onPairingVerified"))
    pairing = a.ok("begin_pairing", {"deviceId": b_id})
    sas_a = next_event(a, "onPairingSasReady", sas_a_n)
    sas_b = next_event(b, "onPairingSasReady", sas_b_n)
    assert sas_a["sas"] == sas_b["sas"]
    assert b.ok("confirm_pairing_sas", {"pairingId": sas_b["pairing_id"], "expectedSas": sas_b["sas"]}) is None
    assert a.ok("confirm_pairing_sas", {"pairingId": pairing, "expectedSas": sas_a["sas"]}) is None
    next_event(a, "onPairingVerified", ok_a_n)
    next_event(b, "onPairingVerified", ok_b_n)

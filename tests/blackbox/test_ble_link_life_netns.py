"""A kept BLE link over its life, two pn-headless on one pn-ble-sim broker in
network namespaces, driven by the page's commands: the link's listener after
sends anchored on it, the link phases a late page hears, and relinks after
the link or the medium went away. The medium's links are left as the
programs leave them unless a step says otherwise."""

import json
import os
import queue
import time

import pytest

from ble_broker import start_broker
from netns import Segment, namespaces_permitted
from headless import headless_path  # noqa: F401
from test_ble_control_netns import (  # noqa: F401
    BLE_SIM,
    BleInstance,
    broker,
    ctl,
    in_stderr,
    links_of,
    pair_over_ble,
    phases,
    two_radios,
)


def pump(*insts, timeout=0.1):
    for inst in insts:
        try:
            inst.host.take(timeout=timeout)
        except queue.Empty:
            pass


def send_one(a, b, b_id, path, timeout=120):
    """A's send of one file to B, accepted on B's card; B's saved path."""
    meta = a.ok("read_file_meta", {"localPath": str(path), "blockSize": 0})
    opening = a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": [meta]})
    card = b.wait_event("onIncomingNearbySession", timeout=timeout)
    assert b.ok("accept_nearby_incoming", {"sessionId": card["session"]["sessionId"]}) is None
    opened = a.host.reply(opening, timeout=timeout)
    assert opened["ok"], (opened, a.err()[-3000:], b.err()[-3000:])
    session = opened["value"]
    assert a.ok("set_send_file_paths", {"sessionId": session,
                                        "paths": [{"fileId": meta["fileId"], "path": str(path)}]}) is None
    started = a.host.reply(a.host.invoke("start_transfer", {"sessionId": session}), timeout=120)
    assert started["ok"], (started, a.err()[-3000:])
    done = b.wait_event("onIncomingFileCompleted", lambda p: p.get("sessionId", session) == session, timeout=timeout)
    return session, done["savedPath"]


def test_three_sends_anchored_on_the_link_then_an_unpair_all_reach_the_peer(two_radios, tmp_path):
    from paired_send import digest, random_file

    a, b, broker = two_radios
    a_id, b_id = pair_over_ble(a, b)
    for inst in (a, b):
        inst.ok("start_receiver")
    src = tmp_path / "outbox"
    src.mkdir()
    for n in range(3):
        f = src / f"f{n}.bin"
        random_file(f, 256 * 1024 + n)
        session, saved = send_one(a, b, b_id, f)
        assert digest(saved) == digest(f), n
        assert in_stderr(a, "send ladder: this rung carried the send device=" + b_id[:16] + " rung=Ble class=Ble")
        # The data went the LAN's way each time.
        end = time.monotonic() + 30
        while time.monotonic() < end and session not in str(a.ok("list_transfer_history")):
            time.sleep(0.2)
        assert [r["path_class"] for r in a.ok("list_transfer_history") if r["id"] == session] == ["lan-direct"]
    # B's listener is back on the link after each receive: the unpair notice rides it.
    assert "plaintext 'pair-state' on sealed-required conn" not in b.err()
    assert len(links_of(broker)) == 1
    assert a.ok("unpair_device", {"deviceId": b_id}) is None
    got = b.wait_event("onPairingStateChanged", lambda p: p["state"] == "unpaired", timeout=10)
    assert got["device_id"] == a_id


def test_a_page_registering_late_hears_the_phase_of_a_link_already_up(two_radios):
    a, b, broker = two_radios
    a_id, b_id = pair_over_ble(a, b)
    end = time.monotonic() + 10
    while time.monotonic() < end and "up-auth" not in phases(a, b_id):
        pump(a)
    assert "up-auth" in phases(a, b_id)
    seen = len(a.host.events)
    gen = max(e["payload"]["generation"] for e in a.host.events if e["name"] == "onPeerLinkState")
    # A page that comes later (a reload) registers again: the link's phase is replayed at once.
    assert a.ok("register_peer_phase_listener") is None
    end = time.monotonic() + 5
    replayed = []
    while time.monotonic() < end and not replayed:
        pump(a)
        replayed = [e["payload"] for e in a.host.events[seen:] if e["name"] == "onPeerLinkState"
                    and e["payload"]["peer_device_id"] == b_id]
    assert replayed and replayed[0]["phase"] == "up-auth" and replayed[0]["lane"] == "ble", replayed
    assert replayed[0]["generation"] > gen


def up_auths(inst, peer):
    return len([p for p in phases(inst, peer) if p == "up-auth"])


def test_with_the_greater_tag_invisible_the_pair_still_relinks_after_a_restart(two_radios):
    from test_ble_control_netns import visible_tag

    a, b, broker = two_radios
    a_id, b_id = pair_over_ble(a, b)
    (quiet, q_id), (loud, l_id) = sorted(((a, a_id), (b, b_id)), key=lambda x: visible_tag(x[0]), reverse=True)
    # The device whose tag sorts higher comes back with BLE visibility off, on
    # a new address: the other cannot see it, so only it can dial.
    quiet.stop()
    end = time.monotonic() + 10
    while time.monotonic() < end and links_of(broker):
        pump(loud)
    assert not links_of(broker)
    quiet.launch()
    quiet.start()
    assert quiet.ok("register_peer_phase_listener") is None
    assert quiet.ok("set_ble_visible", {"mode": "off"}) is None
    assert quiet.ok("start_ble_control")["running"] is True
    end = time.monotonic() + 20
    while time.monotonic() < end and not (links_of(broker) and "up-auth" in phases(quiet, l_id)):
        pump(quiet, loud)
    assert links_of(broker) and "up-auth" in phases(quiet, l_id), (
        links_of(broker), phases(quiet, l_id), quiet.err()[-3000:])


def relinked(a, b_id, broker, a_addr, b_addr, before, timeout):
    """Whether A's proven link to B (A dialling B's address) is back within `timeout` s."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if links_of(broker).get(a_addr) == [b_addr] and up_auths(a, b_id) > before:
            return True
        pump(a)
    return False


def test_a_forger_replaying_the_peers_tag_gives_the_only_link_slot_back(two_radios):
    from netns import NsRun
    from test_ble_control_netns import PNCTL, frames_of, visible_tag

    a, b, broker = two_radios
    a_id, b_id = pair_over_ble(a, b)
    [(a_addr, [b_addr])] = links_of(broker).items()
    # The victim is the device with the smaller tag: it dials the peer's beacon when it sees it.
    (victim, v_addr, v_id), (peer, p_addr, p_id) = sorted(
        ((a, a_addr, a_id), (b, b_addr, b_id)), key=lambda x: visible_tag(x[0]))
    before = up_auths(victim, p_id)
    # The peer goes off the air; a third program advertises the peer's public tag in its place.
    ctl(broker, "power", p_addr, "off")
    end = time.monotonic() + 10
    while time.monotonic() < end and links_of(broker):
        pump(victim)
    assert not links_of(broker)
    forger = NsRun(PNCTL, peer.ns, ["ble-radio"], {"PN_BLE_SIM_SOCKET": broker}, stdin=True)
    try:
        joined = forger.wait_for("address", timeout=20)
        assert joined, forger.all[-10:]
        forger.say("advertise 02" + visible_tag(peer))
        up = forger.wait_for(lambda e: e["event"] == "connected", timeout=30)
        assert up, (forger.all[-10:], victim.err()[-3000:])
        conn = up["conn_id"]  # the victim, as the forger's radio names it
        # The victim opens its challenge; the forger answers with a proof it cannot have.
        assert in_stderr(victim, "reconnect challenge opened", timeout=20)
        proof = json.dumps({"type": "reconnect-proof", "proof": "00" * 32}, separators=(",", ":")).encode()
        for f in frames_of(3, proof, 20):
            forger.say(f"send {conn} {f.hex()}")
        # The peer is back; the victim's only link slot is the forger's until its proof is overdue.
        ctl(broker, "power", p_addr, "on")
        # The handshake budget (25 s) and a relink.
        assert relinked(victim, p_id, broker, v_addr, p_addr, before, 50) or relinked(
            peer, v_id, broker, p_addr, v_addr, up_auths(peer, v_id), 1), (links_of(broker), victim.err()[-4000:])
        f_addr = joined["conn_id"]
        assert f_addr not in links_of(broker) and f_addr not in [c for cs in links_of(broker).values() for c in cs]
        assert in_stderr(victim, "a reconnect proof did not verify within the handshake budget")
        # The pairing is kept.
        assert p_id in [r["device_id"] for r in victim.ok("list_unified_devices") if r["paired"]]
    finally:
        forger.kill()


@pytest.fixture
def medium(sock_dir):
    """A broker whose process the test may stop and start again on the same socket."""
    sock = os.path.join(sock_dir, "medium.sock")
    held = {"sock": sock, "proc": start_broker(BLE_SIM, sock)}
    yield held
    held["proc"].kill()
    held["proc"].wait(timeout=10)


@pytest.fixture
def restartable_radios(headless_path, tmp_path, medium):  # noqa: F811
    namespaces_permitted("pnbr")
    seg = Segment("pnbr")
    made = []
    try:
        seg.up({"a": "192.168.83.1", "b": "192.168.83.2"})
        ctl(medium["sock"], "pdu", "new", 20)
        for x, addr in (("a", "192.168.83.1"), ("b", "192.168.83.2")):
            inst = BleInstance(headless_path, seg.ns(x), addr, tmp_path / x, medium["sock"])
            inst.start()
            assert inst.ok("register_peer_phase_listener") is None
            made.append(inst)
        yield made[0], made[1], medium
    finally:
        for inst in made:
            inst.stop()
        seg.down()


def test_a_restarted_medium_brings_both_radios_back_without_a_restart(restartable_radios):
    a, b, medium = restartable_radios
    sock = medium["sock"]
    a_id, b_id = pair_over_ble(a, b)
    before = {inst: up_auths(inst, other) for inst, other in ((a, b_id), (b, a_id))}
    downs = {inst: phases(inst, None).count("down") for inst in (a, b)}
    medium["proc"].kill()
    medium["proc"].wait(timeout=10)
    # Each side publishes its radio down and its link down once the medium is gone.
    for inst in (a, b):
        end = time.monotonic() + 10
        while time.monotonic() < end and phases(inst, None).count("down") == downs[inst]:
            pump(inst)
        assert phases(inst, None).count("down") > downs[inst], (phases(inst, None), inst.err()[-2000:])
        assert in_stderr(inst, "Bluetooth radio state: powered_on=false")
    time.sleep(3)  # the medium stays away while both keep trying to join it again
    if os.path.exists(sock):
        os.unlink(sock)
    medium["proc"] = start_broker(BLE_SIM, sock)
    ctl(sock, "pdu", "new", 20)
    for inst in (a, b):
        assert in_stderr(inst, "Bluetooth radio state: powered_on=true", timeout=30), inst.err()[-3000:]
    # The dialler proves the link again, and the side it dialled shows it
    # proven too.
    end = time.monotonic() + 40
    while time.monotonic() < end:
        if links_of(sock) and all(up_auths(inst, other) > before[inst] for inst, other in ((a, b_id), (b, a_id))):
            break
        pump(a, b)
    assert links_of(sock), (a.err()[-3000:], b.err()[-3000:])
    assert all(up_auths(inst, other) > before[inst] for inst, other in ((a, b_id), (b, a_id))), (
        phases(a, b_id), phases(b, a_id))

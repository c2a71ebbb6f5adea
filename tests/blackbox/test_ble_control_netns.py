"""The core's BLE control wire: its frame reader fed frames that Python
builds from the wire's layout (zlib.crc32 as the reference), and two
pn-headless in two network namespaces on one pn-ble-sim broker, driven by
the page's BLE commands."""

import hashlib
import hmac
import json
import os
import queue
import signal
import struct
import subprocess
import time
import zlib

import pytest

from ble_broker import start_broker
from headless import headless_path  # noqa: F401
from identity_files import open_keystore, pairing_records, parse_plaintext
from instances import Instance
from netns import Segment, namespaces_permitted

PNCTL = os.environ.get("PNCTL", "pnctl")
BLE_SIM = os.environ.get("PN_BLE_SIM", os.path.join(os.path.dirname(PNCTL), "pn-ble-sim"))


def first(msg_id, last, total, crc, payload=b""):
    return struct.pack("<HHBII", msg_id, 0, last, total, crc) + payload


def later(msg_id, seq, last, payload=b""):
    return struct.pack("<HHB", msg_id, seq, last) + payload


def frames_of(msg_id, line, budget):
    """A line cut as the wire's layout says, independently of the program."""
    first_cap, later_cap = max(budget - 13, 1), max(budget - 5, 1)
    head, rest = line[:first_cap], line[first_cap:]
    out = [first(msg_id, 0 if rest else 1, len(line), zlib.crc32(line) if line else 0, head)]
    seq = 1
    while rest:
        chunk, rest = rest[:later_cap], rest[later_cap:]
        out.append(later(msg_id, seq, 0 if rest else 1, chunk))
        seq += 1
    return out


def read_frames(frames, mtu=23):
    r = subprocess.run([PNCTL, "ble-frames-read", "--mtu", str(mtu)], input="".join(f.hex() + "\n" for f in frames),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [json.loads(x) for x in r.stdout.splitlines()]


def test_the_reader_takes_pythons_frames_and_names_each_fault():
    hello = b'{"type":"pause","sessionId":"s1"}'
    got = read_frames(frames_of(1, hello, 20))
    assert [g["outcome"] for g in got] == ["pending", "pending", "line"]
    assert got[-1]["line"] == hello.decode()
    assert read_frames(frames_of(2, b"", 20))[0] == {"frame": 0, "outcome": "line", "line": "", "budget": 20}

    crc_low = 0xABCD
    cases = [
        ([b"\x01\x00\x00\x00"], "ble frame too short: 4 < 5"),
        ([b"\x00" * 12], "ble first frame too short for integrity prefix: 12 < 13"),
        ([later(3, 1, 1, b"x")], "ble first frame seq must be 0, got 1"),
        ([first(3, 1, 6, zlib.crc32(b"hello"), b"hello")], "ble message length mismatch: expected 6, got 5"),
        ([first(3, 1, 5, crc_low, b"hello")],
         f"ble message crc mismatch: expected 0x0000abcd, got 0x{zlib.crc32(b'hello'):08x} (len 5)"),
        ([first(3, 1, 1, zlib.crc32(b"\xff"), b"\xff")],
         "ble message not utf-8: invalid utf-8 sequence of 1 bytes from index 0"),
        ([first(3, 0, 4, 0, b"ab"), later(3, 2, 1, b"cd")], "ble frame seq gap: expected 1, got 2"),
        ([first(3, 0, 4, 0, b"ab"), later(4, 1, 1, b"cd")], "ble frame msg_id changed mid-message"),
    ]
    for frames, text in cases:
        out = read_frames(frames)[-1]
        assert out["outcome"] == "error" and out["kind"] == "Protocol" and out["error"] == text, (text, out)

    big = b"a" * 65537
    out = read_frames(frames_of(5, big, 509), mtu=512)
    assert out[-1]["error"] == "ble message exceeds max size: 65537 > 65536"
    assert read_frames(frames_of(5, b"a" * 65536, 509), mtu=512)[-1]["outcome"] == "line"

    # The peer's "mtu-adv" is consumed and moves the budget; mentioning it elsewhere is just a line.
    adv = frames_of(6, b'{"type":"mtu-adv","rxMtu":247}', 20)
    assert [g["outcome"] for g in read_frames(adv, mtu=185)][-1] == "consumed"
    assert read_frames(adv, mtu=185)[-1]["budget"] == 182
    assert read_frames(adv, mtu=0)[-1]["budget"] == 20
    quoted = b'{"type":"pause","sessionId":"mtu-adv"}'
    assert read_frames(frames_of(7, quoted, 182), mtu=185)[-1]["line"] == quoted.decode()


def test_after_a_lost_middle_frame_the_next_message_arrives():
    one = frames_of(8, b'{"type":"pause","sessionId":"' + b"x" * 40 + b'"}', 20)
    two = frames_of(9, b'{"type":"resume","sessionId":"s2"}', 20)
    got = read_frames(one[:1] + one[2:] + two)
    assert any(g["outcome"] == "error" and g["error"].startswith("ble frame seq gap") for g in got)
    assert got[-1] == {"frame": len(got) - 1, "outcome": "line", "line": '{"type":"resume","sessionId":"s2"}',
                       "budget": 20}


@pytest.fixture
def broker(sock_dir):
    sock = os.path.join(sock_dir, "medium.sock")
    proc = start_broker(BLE_SIM, sock)
    yield sock
    os.kill(proc.pid, signal.SIGTERM)
    proc.wait(timeout=10)


def ctl(sock, *words):
    r = subprocess.run([BLE_SIM, "ctl", sock, *map(str, words)], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    return r.stdout


class BleInstance(Instance):
    def __init__(self, headless_path, ns, addr, home, sock):
        self.sock = sock
        super().__init__(headless_path, ns, addr, home)

    def launch(self):
        self.env["PN_BLE_SIM_SOCKET"] = self.sock
        self.env["PN_LOG"] = "pn::wire::ble=debug,pn::sm=debug,pn=info,warn"
        super().launch()

    def device_pub(self):
        data = (self.home / "data" / "pellun" / "keystore.bin").read_bytes()
        return parse_plaintext(open_keystore(data, self.home / "cfg"))["device_pub"]

    def err(self):
        return "".join(self.host.stderr)


@pytest.fixture
def two_radios(headless_path, tmp_path, broker):  # noqa: F811
    namespaces_permitted("pnbc")
    seg = Segment("pnbc")
    made = []
    try:
        seg.up({"a": "192.168.81.1", "b": "192.168.81.2"})
        # Every stack that joins gets a max PDU of 20: ATT MTU 23 on each link.
        ctl(broker, "pdu", "new", 20)
        for x, addr in (("a", "192.168.81.1"), ("b", "192.168.81.2")):
            inst = BleInstance(headless_path, seg.ns(x), addr, tmp_path / x, broker)
            inst.start()
            assert inst.ok("register_peer_phase_listener") is None
            made.append(inst)
        yield made[0], made[1], broker
    finally:
        for inst in made:
            inst.stop()
        seg.down()


def in_stderr(inst, text, timeout=10):
    """The program's stderr is read on its own thread: a line written before
    a reply may land after it."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if text in "".join(inst.host.stderr):
            return True
        time.sleep(0.05)
    return False


def plane_state(inst, want, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = inst.ok("ble_plane_state")
        if got == want:
            return got
        time.sleep(0.1)
    return inst.ok("ble_plane_state")


def addresses(broker):
    return [s["address"] for s in json.loads(ctl(broker, "list"))]


def test_two_programs_find_each_other_and_link_over_the_medium(two_radios):
    a, b, broker = two_radios
    for inst in (b, a):
        assert inst.ok("ble_plane_state") == {"started": False, "advertising": None, "scanning": None}
        assert inst.ok("start_ble_control") == {"running": True, "canAdvertise": True}
        assert plane_state(inst, {"started": True, "advertising": True, "scanning": True})["started"] is True
    tag = hashlib.sha256(b.device_pub() + b"pellun/ble-visible/v1").digest()[:8].hex()
    seen = a.wait_event("onBleDeviceFound", lambda p: p["token"] == tag, timeout=20)
    b_addr = seen["device_id"]
    assert b_addr in addresses(broker)

    assert a.ok("ble_begin_connect", {"deviceId": b_addr}) is None
    assert in_stderr(a, "ble_begin_connect(" + b_addr + "): role gate OK")
    assert a.wait_event("onPeerLinkState", lambda p: p["peer_device_id"] == b_addr)["phase"] == "dialing"
    assert a.wait_event("onPeerLinkState", lambda p: p["peer_device_id"] == b_addr)["phase"] == "up"
    a_addr = [x for x in addresses(broker) if x != b_addr][0]
    assert b.wait_event("onPeerLinkState", lambda p: p["peer_device_id"] == a_addr)["phase"] == "up"

    # Both sides greeted the link with a line past one frame at MTU 23; the
    # medium drops any value over 20 bytes, and neither side saw a drop.
    time.sleep(1)
    for inst in (a, b):
        assert in_stderr(inst, "write turn taken for a raw line")
        # The other side's MTU advert came through whole: 23 less the ATT header.
        assert in_stderr(inst, "the peer's MTU advert was read")
        read = [x for x in inst.err().splitlines() if "the peer's MTU advert was read" in x]
        assert all("peer_mtu=23 budget=20" in x for x in read), read
        assert "send_frame failed" not in inst.err() and "DISCARDED" not in inst.err()

    # One link in all on this radio: a second dial is refused.
    other = "0A:1B:2C:3D:4E:5F"
    reply = a.call("ble_begin_connect", {"deviceId": other})
    assert reply["ok"] is False
    assert reply["error"]["message"] == "max concurrent BLE links reached (1)"
    assert in_stderr(a, f"ble_begin_connect({other}): role gate refused (no dial): transport error: max concurrent")

    # B's radio goes off: A's link is down and A scans again.
    ctl(broker, "power", b_addr, "off")
    assert a.wait_event("onPeerLinkState", lambda p: p["peer_device_id"] == b_addr)["phase"] == "down"
    ctl(broker, "power", b_addr, "on")
    assert a.wait_event("onBleDeviceFound", lambda p: p["token"] == tag, timeout=20)


def test_without_a_medium_the_plane_stays_off(headless_path, tmp_path):  # noqa: F811
    namespaces_permitted("pnbd")
    seg = Segment("pnbd")
    try:
        seg.up({"a": "192.168.82.1"})
        inst = Instance(headless_path, seg.ns("a"), "192.168.82.1", tmp_path / "a")
        assert inst.ok("local_path_offers", {"deviceId": "x"}) == {
            "offers": [], "peer_adjacent": False, "blocked_locally": False}
        assert inst.ok("set_ble_visible", {"mode": "contacts-only"}) is None
        bad = inst.call("set_ble_visible", {"mode": "Everyone"})
        assert bad["error"]["message"] == "unknown ble visibility mode: Everyone"
        inst.start()
        assert inst.ok("start_ble_control") == {"running": False, "canAdvertise": False}
        assert in_stderr(inst, "[pellun/ble] no BLE radio registered — control plane stays off")
        reply = inst.call("ble_begin_connect", {"deviceId": "0A:1B:2C:3D:4E:5F"})
        assert reply["error"]["message"] == "ble not started (no radio); set_ble_radio + start first"
        assert inst.ok("stop_ble_control") is None
        inst.stop()
    finally:
        seg.down()


def links_of(broker):
    return {s["address"]: s["central_links"] for s in json.loads(ctl(broker, "list")) if s["central_links"]}


def phases(inst, peer):
    """The link phases the page heard for `peer`, or for any peer."""
    return [e["payload"]["phase"] for e in inst.host.events
            if e["name"] == "onPeerLinkState" and peer in (None, e["payload"]["peer_device_id"])]


def all_phases(inst):
    return phases(inst, None)


def wait_phase(inst, peer, phase, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if phase in phases(inst, peer):
            return True
        try:
            inst.host.take(timeout=0.2)
        except queue.Empty:
            pass
    return phase in phases(inst, peer)


def test_paired_devices_keep_a_proven_link_and_redial_it_when_it_drops(two_radios):
    from test_pairing_commands_netns import pair_by_words, visible

    a, b, broker = two_radios
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    for inst in (a, b):
        visible(inst)
    a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
    pair_by_words(a, b, b_id)
    for inst in (b, a):
        assert inst.ok("start_ble_control") == {"running": True, "canAdvertise": True}

    # A beacon of the paired peer is dialled; the dialler proves the link,
    # and the side it dialled answered its challenge.
    end = time.monotonic() + 20
    while time.monotonic() < end and not ("up-auth" in phases(a, b_id) and "up-auth" in phases(b, a_id)):
        for inst in (a, b):
            try:
                inst.host.take(timeout=0.1)
            except queue.Empty:
                pass
    answered = [inst for inst in (a, b) if "reconnect challenge answered" in inst.err()]
    assert len(answered) == 1, (a.err()[-2000:], b.err()[-2000:])
    dialler, other, other_id, own_id = (b, a, a_id, b_id) if answered[0] is a else (a, b, b_id, a_id)
    assert "up-auth" in phases(dialler, other_id), (phases(a, b_id), phases(b, a_id))
    assert len(links_of(broker)) == 1 and len(list(links_of(broker).values())[0]) == 1, links_of(broker)
    ladder = json.loads(dialler.ok("debug_snapshot"))["services"]["control_ladder"]
    assert ladder["ble_authenticated_conns"] == 1
    assert ladder["authenticated_conn_details"][0]["pairing_proven"] is True
    assert ladder["authenticated_conn_details"][0]["peer"] == other_id[:16]
    # Answering the challenge never registers the conn on the other side,
    # but the answerer checked the dialler's proof: its page shows the link
    # proven too.
    assert json.loads(other.ok("debug_snapshot"))["services"]["control_ladder"]["ble_authenticated_conns"] == 0
    assert in_stderr(other, "reconnect challenge answered")
    assert wait_phase(other, own_id, "up-auth", 5), all_phases(other)

    # The medium cuts the link: both ends see it go, and it is proven again unasked.
    [(central, [peripheral])] = links_of(broker).items()
    before = phases(dialler, other_id).count("up-auth")
    other_before = phases(other, own_id).count("up-auth")
    downs = all_phases(other).count("down")
    ctl(broker, "drop", central, peripheral)
    assert wait_phase(dialler, other_id, "down", 5)
    end = time.monotonic() + 5
    while time.monotonic() < end and all_phases(other).count("down") == downs:
        try:
            other.host.take(timeout=0.1)
        except queue.Empty:
            pass
    assert all_phases(other).count("down") > downs, all_phases(other)
    # Both pages show it proven again.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        again = (phases(dialler, other_id).count("up-auth") > before
                 and phases(other, own_id).count("up-auth") > other_before)
        if again:
            break
        for inst in (a, b):
            try:
                inst.host.take(timeout=0.1)
            except queue.Empty:
                pass
    assert again, (phases(dialler, other_id), phases(other, own_id))
    assert len(links_of(broker)) == 1




def visible_tag(inst):
    return hashlib.sha256(inst.device_pub() + b"pellun/ble-visible/v1").digest()[:8].hex()


def test_paired_devices_dialling_each_other_at_once_keep_one_link(two_radios):
    """Both connects are held by the medium and let go in one instant: the
    device whose token sorts higher drops its own link for the other's."""
    from test_pairing_commands_netns import pair_by_words, visible

    a, b, broker = two_radios
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    for inst in (a, b):
        visible(inst)
    a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
    pair_by_words(a, b, b_id)
    (greater, g_id), (smaller, s_id) = sorted(((a, a_id), (b, b_id)), key=lambda x: visible_tag(x[0]), reverse=True)

    ctl(broker, "connect", "new", "held")
    for addr in addresses(broker):
        ctl(broker, "connect", addr, "held")
    for inst in (greater, smaller):
        assert inst.ok("start_ble_control") == {"running": True, "canAdvertise": True}
    # The smaller token dials the paired beacon it sees; the greater is asked to.
    s_addr = greater.wait_event("onBleDeviceFound", lambda p: p["token"] == visible_tag(smaller), timeout=20)["device_id"]
    assert greater.ok("ble_begin_connect", {"deviceId": s_addr}) is None
    end = time.monotonic() + 20
    while time.monotonic() < end and [s["held_connects"] for s in json.loads(ctl(broker, "list"))] != [1, 1]:
        time.sleep(0.1)
    listed = json.loads(ctl(broker, "list"))
    assert [s["held_connects"] for s in listed] == [1, 1], listed
    g_addr = [s["address"] for s in listed if s["address"] != s_addr][0]
    assert ctl(broker, "release").strip() == "2"
    for addr in (s_addr, g_addr):
        ctl(broker, "connect", addr, "normal")

    assert in_stderr(greater, "cross-connect-abort") and in_stderr(greater, "inbound-tiebreak")
    assert in_stderr(smaller, "our own dial to this peer won the cross-connect tie-break")
    assert "cross-connect-abort" not in smaller.err() and "inbound-tiebreak" not in smaller.err()
    # The smaller's link stays, and it proves it as the paired dialler.
    assert wait_phase(smaller, g_id, "up-auth", 10), phases(smaller, g_id)
    end = time.monotonic() + 1
    while time.monotonic() < end:
        for inst in (greater, smaller):
            try:
                inst.host.take(timeout=0.05)
            except queue.Empty:
                pass
    assert links_of(broker) == {s_addr: [g_addr]}, links_of(broker)
    # The greater side's rows for the smaller (under its address or its id)
    # end on the inbound link, proven once it answered the smaller's challenge.
    end = time.monotonic() + 10
    seen = []
    while time.monotonic() < end:
        seen = [e["payload"] for e in greater.host.events if e["name"] == "onPeerLinkState"
                and e["payload"]["peer_device_id"] in (s_id, s_addr)]
        if seen and seen[-1]["phase"] == "up-auth":
            break
        try:
            greater.host.take(timeout=0.1)
        except queue.Empty:
            pass
    assert seen and seen[-1] == {**seen[-1], "peer_device_id": s_id, "phase": "up-auth"}, seen


def pair_over_ble(a, b):
    """A pairs with B over the radio alone: no LAN discovery on either side."""
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    assert b.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
    for inst in (b, a):
        assert inst.ok("start_ble_control") == {"running": True, "canAdvertise": True}
    tag = hashlib.sha256(b.device_pub() + b"pellun/ble-visible/v1").digest()[:8].hex()
    a.wait_event("onBleDeviceFound", lambda p: p["token"] == tag, timeout=20)

    pairing = a.ok("begin_pairing_over_ble", {"deviceId": tag})
    sas_a = a.wait_event("onPairingSasReady", lambda p: p["pairing_id"] == pairing, timeout=30)
    sas_b = b.wait_event("onPairingSasReady", lambda p: p["pairing_id"] == pairing, timeout=30)
    assert sas_a["sas"] == sas_b["sas"] and len(sas_a["sas"]) == 6
    for inst in (b, a):
        assert inst.ok("confirm_pairing_sas", {"pairingId": pairing, "expectedSas": sas_a["sas"]}) is None
    assert a.wait_event("onPairingVerified", timeout=30) == {"pairing_id": pairing, "device_id": b_id}
    assert b.wait_event("onPairingVerified", timeout=30) == {"pairing_id": pairing, "device_id": a_id}
    # The words' verdict comes first; the link is handed to the peer when each
    # side's ceremony ends after it, and only then does a send or a relink
    # count on it: each page hears its phase go to "up-auth".
    end = time.monotonic() + 60
    while time.monotonic() < end and not ("up-auth" in phases(a, b_id) and "up-auth" in phases(b, a_id)):
        for inst in (a, b):
            try:
                inst.host.take(timeout=0.1)
            except queue.Empty:
                pass
    assert "up-auth" in phases(a, b_id) and "up-auth" in phases(b, a_id), (phases(a, b_id), phases(b, a_id))
    return a_id, b_id


def test_pairing_over_ble_leaves_a_proven_link_without_a_challenge(two_radios):
    a, b, broker = two_radios
    a_id, b_id = pair_over_ble(a, b)

    # The link stays, proven by the pairing itself on both sides; nobody asked for a challenge.
    time.sleep(1)
    assert len(links_of(broker)) == 1
    for inst, other_id in ((a, b_id), (b, a_id)):
        ladder = json.loads(inst.ok("debug_snapshot"))["services"]["control_ladder"]
        assert ladder["ble_authenticated_conns"] == 1, ladder
        assert ladder["authenticated_conn_details"][0]["pairing_proven"] is True
        assert ladder["authenticated_conn_details"][0]["peer"] == other_id[:16]
        assert "reconnect challenge" not in inst.err()
        rows = [r for r in inst.ok("list_unified_devices") if r["device_id"] == other_id]
        assert [r["link_state"] for r in rows] == ["connected"], rows

    # An unpair rides the link: with no LAN address known, only the radio carries it.
    assert a.ok("unpair_device", {"deviceId": b_id}) is None
    assert b.wait_event("onPairingStateChanged", lambda p: p["state"] == "unpaired", timeout=10)["device_id"] == a_id
    # Both forget the pairing, and neither dials the other again.
    for inst, other_id in ((a, b_id), (b, a_id)):
        end = time.monotonic() + 10
        while time.monotonic() < end and other_id in [r["device_id"] for r in inst.ok("list_unified_devices")
                                                      if r["paired"]]:
            time.sleep(0.2)
        assert other_id not in [r["device_id"] for r in inst.ok("list_unified_devices") if r["paired"]]
    dials = [e for inst in (a, b) for e in inst.host.events
             if e["name"] == "onPeerLinkState" and e["payload"]["phase"] == "dialing"]
    end = time.monotonic() + 3
    while time.monotonic() < end:
        for inst in (a, b):
            try:
                inst.host.take(timeout=0.1)
            except queue.Empty:
                pass
    assert [e for inst in (a, b) for e in inst.host.events
            if e["name"] == "onPeerLinkState" and e["payload"]["phase"] == "dialing"] == dials


def test_a_send_to_a_device_paired_over_ble_rides_the_link_for_control_and_the_lan_for_data(two_radios, tmp_path):
    from paired_send import digest, random_file

    a, b, broker = two_radios
    a_id, b_id = pair_over_ble(a, b)
    # Both serve transfers on the segment they share; neither announces itself there.
    for inst in (a, b):
        inst.ok("start_receiver")
    src = tmp_path / "outbox"
    src.mkdir()
    big = src / "big.bin"
    random_file(big, 64 * 1024 * 1024)
    meta = a.ok("read_file_meta", {"localPath": str(big), "blockSize": 0})

    opening = a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": [meta]})
    card = b.wait_event("onIncomingNearbySession", timeout=60)
    assert card["session"]["sender_device_id"] == a_id, card
    assert b.ok("accept_nearby_incoming", {"sessionId": card["session"]["sessionId"]}) is None
    opened = a.host.reply(opening, timeout=60)
    assert opened["ok"], (opened, a.err()[-3000:])
    session = opened["value"]
    assert session == card["session"]["sessionId"]
    # The control rode the radio: A's listener gave the link up to the send,
    # B took the candidates off the link, and the rung that carried it was BLE.
    assert in_stderr(a, "post-pairing listener yielding the conn to the send path")
    assert in_stderr(b, "candidates line received \u2014 handing it to the receive driver")
    assert in_stderr(a, "send ladder: this rung carried the send device=" + b_id[:16] + " rung=Ble class=Ble")
    assert a.ok("set_send_file_paths", {"sessionId": session,
                                        "paths": [{"fileId": meta["fileId"], "path": str(big)}]}) is None
    assert a.host.reply(a.host.invoke("start_transfer", {"sessionId": session}), timeout=240)["ok"]
    done = b.wait_event("onIncomingFileCompleted", timeout=120)
    assert digest(done["savedPath"]) == digest(big)

    # One record each; the data went the LAN's way.
    for inst in (a, b):
        end = time.monotonic() + 30
        while time.monotonic() < end and session not in str(inst.ok("list_transfer_history")):
            time.sleep(0.2)
        records = [r for r in inst.ok("list_transfer_history") if r["id"] == session]
        assert len(records) == 1, inst.ok("list_transfer_history")
        assert records[0]["status"] == "completed", records
    assert [r["path_class"] for r in a.ok("list_transfer_history") if r["id"] == session] == ["lan-direct"]
    # The send let go of the link: it is held, and read by its listener again.
    assert in_stderr(a, "send released the reused BLE wire \u2014 re-arming its post-pairing reader")
    assert len(links_of(broker)) == 1


SIBLING_SEED = bytes([0x6D] * 32)


@pytest.fixture
def sibling_radios(headless_path, tmp_path, broker, pnctl_json):  # noqa: F811
    """Two devices of one account, not paired, on one LAN segment and the medium."""
    namespaces_permitted("pnbs")
    seg = Segment("pnbs")
    made, infos = [], []
    try:
        seg.up({"a": "192.168.82.1", "b": "192.168.82.2"})
        for x, addr in (("a", "192.168.82.1"), ("b", "192.168.82.2")):
            inst = BleInstance(headless_path, seg.ns(x), addr, tmp_path / x, broker)
            made.append(inst)
            infos.append(pnctl_json("identity-create", str(inst.home / "data" / "pellun"), SIBLING_SEED.hex(), x,
                                    "desktop", env=inst.env))
        for inst, other in ((made[0], infos[1]), (made[1], infos[0])):
            pnctl_json("roster-add-cert", str(inst.home / "data" / "pellun"), other["cert_body"], other["cert_sig"],
                       env=inst.env)
        for inst in made:
            inst.start()
            assert inst.ok("register_peer_phase_listener") is None
        yield made[0], made[1], [i["device_id"] for i in infos]
    finally:
        for inst in made:
            inst.stop()
        seg.down()


def test_a_send_to_a_device_of_the_account_rides_its_certificate_link_for_control(sibling_radios, tmp_path):
    from paired_send import digest, random_file

    a, b, (a_id, b_id) = sibling_radios
    for inst in (a, b):
        inst.ok("start_receiver")
        assert inst.ok("start_ble_control") == {"running": True, "canAdvertise": True}
    # Whichever side dialled, both hold the link authenticated by the certificates.
    for inst, other in ((a, b_id), (b, a_id)):
        inst.wait_event("onPeerLinkState", lambda p, o=other: p["phase"] == "up-auth" and p["peer_device_id"] == o,
                        timeout=40)
    src = tmp_path / "outbox"
    src.mkdir()
    f = src / "four.bin"
    random_file(f, 4 * 1024 * 1024)
    meta = a.ok("read_file_meta", {"localPath": str(f), "blockSize": 0})
    opened = a.host.reply(a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": [meta]}),
                          timeout=60)
    assert opened["ok"], (opened, a.err()[-3000:], b.err()[-3000:])
    session = opened["value"]
    # No address is known on the LAN: the link carried the candidates under its keys.
    assert in_stderr(a, "send ladder: this rung carried the send device=" + b_id[:16] + " rung=Ble class=Ble")
    assert in_stderr(b, "candidates line received \u2014 handing it to the receive driver")
    assert a.ok("set_send_file_paths", {"sessionId": session,
                                        "paths": [{"fileId": meta["fileId"], "path": str(f)}]}) is None
    assert a.host.reply(a.host.invoke("start_transfer", {"sessionId": session}), timeout=120)["ok"]
    done = b.wait_event("onIncomingFileCompleted", timeout=60)
    assert digest(done["savedPath"]) == digest(f)
    for inst in (a, b):
        end = time.monotonic() + 30
        while time.monotonic() < end and session not in str(inst.ok("list_transfer_history")):
            time.sleep(0.2)
        records = [r for r in inst.ok("list_transfer_history") if r["id"] == session]
        assert len(records) == 1 and records[0]["status"] == "completed", records


# One line out to a LAN control port, the first line back.
ONE_LINE = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
s.sendall(sys.argv[3].encode() + b"\n")
got = b""
while b"\n" not in got:
    chunk = s.recv(65536)
    if not chunk:
        break
    got += chunk
print(got.split(b"\n")[0].decode())
"""


def frames_to_lines(frames):
    """The lines of a conn's frames in arrival order, read by the layout alone."""
    lines, partial = [], {}
    for f in frames:
        msg_id, seq, last = struct.unpack("<HHB", f[:5])
        if seq == 0:
            _, _, _, total, crc = struct.unpack("<HHBII", f[:13])
            partial[msg_id] = [total, crc, f[13:]]
        elif msg_id in partial:
            partial[msg_id][2] += f[5:]
        if last and msg_id in partial:
            total, crc, body = partial.pop(msg_id)
            assert len(body) == total and zlib.crc32(body) == crc
            lines.append(json.loads(body))
    return lines


def test_a_paired_senders_challenge_and_hello_over_the_link_get_answers_python_verifies(two_radios, tmp_path):
    """A's keys, read from A's own files after a real pairing over BLE, in
    an independent sender on A's namespace: B answers its reconnect
    challenge and its certless hello, and Python checks both answers and
    the session key."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ed25519
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand
    from netns import NsRun
    from seal_peer import b64url, bind, unb64url

    a, b, broker = two_radios
    a_id, b_id = pair_over_ble(a, b)
    b.ok("start_receiver")
    me = parse_plaintext(open_keystore((a.home / "data" / "pellun" / "keystore.bin").read_bytes(), a.home / "cfg"))
    [record] = [r for r in pairing_records(a.home, me["device_seed"]) if r["peer_id"] == b_id]
    b_keys = parse_plaintext(open_keystore((b.home / "data" / "pellun" / "keystore.bin").read_bytes(), b.home / "cfg"))
    a.stop()

    sender = NsRun(PNCTL, a.ns, ["ble-radio"], {"PN_BLE_SIM_SOCKET": broker}, stdin=True)
    try:
        assert sender.wait_for("address", timeout=20)
        tag = hashlib.sha256(b.device_pub() + b"pellun/ble-visible/v1").digest()[:8].hex()
        sender.say("scan")
        seen = sender.wait_for(lambda e: e["event"] == "sighting" and e["beacon"] == "02" + tag, timeout=20)
        assert seen, sender.all[-10:]
        sender.say(f"connect {seen['conn_id']}")
        up = sender.wait_for(lambda e: e["event"] == "connected", timeout=20)
        assert up and up["att_mtu"] == 23, up
        conn = up["conn_id"]

        def lines_from_b():
            frames = [bytes.fromhex(e["hex"]) for e in sender.events("frame") if e["conn_id"] == conn]
            return frames_to_lines(frames)

        def line_from_b(kind, count=1):
            end = time.monotonic() + 20
            while time.monotonic() < end:
                got = [x for x in lines_from_b() if x.get("type") == kind]
                if len(got) >= count:
                    return got[count - 1]
                time.sleep(0.1)
            raise AssertionError(f"no {kind} from B: {lines_from_b()}")

        # The reconnect proofs, by Python's hmac over the labels: a wrong
        # opener proof gets the NACK, the right one B's answer proof.
        key = bytes(record["pairing_key"])
        challenge = os.urandom(16)
        opener = hmac.new(key, b"pellun/ble-reconnect-opener/v1" + a_id.encode() + challenge, hashlib.sha256).digest()
        for msg_id, proof in ((3, bytes(32)), (4, opener)):
            line = json.dumps({"type": "reconnect-challenge", "challenge": challenge.hex(), "claimedDeviceId": a_id,
                               "openerProof": proof.hex()}, separators=(",", ":")).encode()
            for f in frames_of(msg_id, line, 20):
                sender.say(f"send {conn} {f.hex()}")
            if msg_id == 3:
                assert line_from_b("unknown-peer")["sessionId"] == ""
        answer = hmac.new(key, b"pellun/ble-reconnect-auth/v1" + challenge, hashlib.sha256).hexdigest()
        assert line_from_b("reconnect-proof")["proof"] == answer

        eph = bytes(record["own_eph_pub"])
        tls_fp = hashlib.sha256(me["tls_cert_der"]).digest()
        signer = ed25519.Ed25519PrivateKey.from_private_bytes(me["device_seed"])

        def send_hello(msg_id, sid):
            hello = json.dumps({"type": "session-hello", "sessionId": sid.hex(), "deviceCert": "",
                                "ephPub": b64url(eph), "tlsCertFp": tls_fp.hex(),
                                "ephSig": b64url(signer.sign(bind(sid, eph, tls_fp)))}, separators=(",", ":"))
            for f in frames_of(msg_id, hello.encode(), 20):
                sender.say(f"send {conn} {f.hex()}")

        def say_hello(msg_id, sid):
            send_hello(msg_id, sid)
            card = b.wait_event("onIncomingNearbySession", lambda p: p["session"]["sessionId"] == sid.hex(), timeout=30)
            assert card["session"]["sender_device_id"] == a_id, card

        b_fp = hashlib.sha256(b_keys["tls_cert_der"]).digest()

        def checked_ack(count, sid, accept):
            ack = line_from_b("session-ack", count)
            assert list(ack)[:6] == ["type", "sessionId", "deviceCert", "ephPub", "accept", "tlsCertFp"], ack
            assert (ack["sessionId"], ack["accept"], ack["deviceCert"], ack["tlsCertFp"]) == (
                sid.hex(), accept, "", b_fp.hex())
            b_eph = unb64url(ack["ephPub"])
            assert len(b_eph) == 32 and b_eph != eph
            # Raises on a bad signature: B's identity key over the session binding.
            ed25519.Ed25519PublicKey.from_public_bytes(b.device_pub()).verify(
                unb64url(ack["ephSig"]), b"pellun/session-bind/v1" + sid + b_eph + b_fp)

        # A declined card is answered too; the same hello again is a replay.
        declined = os.urandom(16)
        say_hello(7, declined)
        assert b.ok("reject_incoming", {"sessionId": declined.hex()}) is None
        checked_ack(1, declined, False)
        send_hello(8, declined)
        assert in_stderr(b, "session-hello replay: session_id already seen (C.1 replay cache)")

        # An accepted one: the session key by Python's HKDF opens B's control
        # port on the LAN the two share to a key-possession probe.
        sid = os.urandom(16)
        say_hello(9, sid)
        assert b.ok("accept_nearby_incoming", {"sessionId": sid.hex()}) is None
        checked_ack(2, sid, True)
        session_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=sid,
                           info=b"pellun/nearby-transfer/v1" + bytes(record["transcript_hash"])).derive(key)
        probe_key = HKDFExpand(algorithm=hashes.SHA256(), length=32, info=b"pellun/probe/v1").derive(session_key)
        nonce = os.urandom(16)
        probe = json.dumps({"type": "probe-proof", "sessionId": sid.hex(), "nonce": nonce.hex(),
                            "proof": hmac.new(probe_key, b"probe" + nonce, hashlib.sha256).hexdigest()},
                           separators=(",", ":"))
        out = subprocess.run(["ip", "netns", "exec", a.ns, "python3", "-c", ONE_LINE, b.addr, "53318", probe],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        held = json.loads(out.stdout)
        assert held == {"type": "probe-ack", "sessionId": sid.hex(), "ok": True, "ackProof": hmac.new(
            probe_key, b"pellun/probe-ack/v1" + sid + nonce, hashlib.sha256).hexdigest()}, held
    finally:
        sender.kill()

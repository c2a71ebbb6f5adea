"""The core's BLE control wire: its frame reader fed frames that Python
builds from the wire's layout (zlib.crc32 as the reference), and two
pn-headless in two network namespaces on one pn-ble-sim broker, driven by
the page's BLE commands."""

import hashlib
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
from identity_files import open_keystore, parse_plaintext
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
        self.env["PN_LOG"] = "pn::wire::ble=debug,pn=info,warn"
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
    assert reply["error"]["message"] == "transport error: max concurrent BLE links reached (1)"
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
        assert bad["error"]["message"] == "invalid argument: unknown ble visibility mode: Everyone"
        inst.start()
        assert inst.ok("start_ble_control") == {"running": False, "canAdvertise": False}
        assert in_stderr(inst, "[pellun/ble] no BLE radio registered — control plane stays off")
        reply = inst.call("ble_begin_connect", {"deviceId": "0A:1B:2C:3D:4E:5F"})
        assert reply["error"]["message"] == "transport error: ble not started (no radio); set_ble_radio + start first"
        assert inst.ok("stop_ble_control") is None
        inst.stop()
    finally:
        seg.down()


def links_of(broker):
    return {s["address"]: s["central_links"] for s in json.loads(ctl(broker, "list")) if s["central_links"]}


def phases(inst, peer):
    return [e["payload"]["phase"] for e in inst.host.events
            if e["name"] == "onPeerLinkState" and e["payload"]["peer_device_id"] == peer]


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

    # A beacon of the paired peer is dialled; the dialler proves the link.
    end = time.monotonic() + 20
    while time.monotonic() < end and not ("up-auth" in phases(a, b_id) or "up-auth" in phases(b, a_id)):
        for inst in (a, b):
            try:
                inst.host.take(timeout=0.1)
            except queue.Empty:
                pass
    dialler, other, other_id, own_id = (a, b, b_id, a_id) if "up-auth" in phases(a, b_id) else (b, a, a_id, b_id)
    assert "up-auth" in phases(dialler, other_id), (phases(a, b_id), phases(b, a_id))
    assert len(links_of(broker)) == 1 and len(list(links_of(broker).values())[0]) == 1, links_of(broker)
    ladder = json.loads(dialler.ok("debug_snapshot"))["services"]["control_ladder"]
    assert ladder["ble_authenticated_conns"] == 1
    assert ladder["authenticated_conn_details"][0]["pairing_proven"] is True
    assert ladder["authenticated_conn_details"][0]["peer"] == other_id[:16]
    # Answering the challenge never registers the conn on the other side.
    assert json.loads(other.ok("debug_snapshot"))["services"]["control_ladder"]["ble_authenticated_conns"] == 0
    assert in_stderr(other, "reconnect challenge answered")

    # The medium cuts the link: both ends see it go, and it is proven again unasked.
    [(central, [peripheral])] = links_of(broker).items()
    before = len([p for p in phases(dialler, other_id) if p == "up-auth"])
    ctl(broker, "drop", central, peripheral)
    assert wait_phase(dialler, other_id, "down", 5)
    end = time.monotonic() + 5
    while time.monotonic() < end:
        again = (len([p for p in phases(dialler, other_id) if p == "up-auth"]) > before
                 or "up-auth" in phases(other, own_id))
        if again:
            break
        for inst in (a, b):
            try:
                inst.host.take(timeout=0.1)
            except queue.Empty:
                pass
    assert again, (phases(dialler, other_id), phases(other, own_id))
    assert len(links_of(broker)) == 1



def test_pairing_over_ble_leaves_a_proven_link_without_a_challenge(two_radios):
    a, b, broker = two_radios
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    # No LAN discovery: the pairing can only ride the radio.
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

"""Quick share over the simulated Bluetooth medium alone: two pn-headless,
each in a network namespace with nothing but its loopback, on one pn-ble-sim
broker. A shows a code with no address in its link and advertises the code's
rendezvous token (recomputed here with python3-cryptography); B types the
digits or scans the link, finds the token among the adverts, dials A and
runs the handshake over that link. Needs root for `ip netns`."""

import contextlib
import hashlib
import json
import os
import signal
import subprocess
import time

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from ble_broker import start_broker
from headless import headless_path  # noqa: F401 (fixture)
from identity_files import open_keystore, parse_plaintext
from instances import Instance
from netns import namespaces_permitted, sh
from test_quick_share_netns import NO_ANSWER, code_of, link_fields

PNCTL = os.environ.get("PNCTL", "pnctl")
BLE_SIM = os.environ.get("PN_BLE_SIM", os.path.join(os.path.dirname(PNCTL), "pn-ble-sim"))


def token_of(code):
    return HKDF(algorithm=hashes.SHA256(), length=8, salt=None,
                info=b"pellun/quick-share-rendezvous/v2").derive(code.encode())


def ctl(sock, *words):
    r = subprocess.run([BLE_SIM, "ctl", sock, *map(str, words)], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    return r.stdout


class Alone(Instance):
    """An instance on the medium in a namespace of its own: no LAN at all."""

    def __init__(self, headless_path, ns, home, sock, manual_clock=False):
        self.sock = sock
        self.manual_clock = manual_clock
        self.clocked = 0
        super().__init__(headless_path, ns, None, home)

    def launch(self):
        self.env["PN_BLE_SIM_SOCKET"] = self.sock
        self.env["PN_LOG"] = "pn::wire::ble=debug,pn::svc::quick_share=debug,pn=info,warn"
        if self.manual_clock:
            # The session's clock moves only when advance() moves it.
            self.env["PN_HEADLESS_MANUAL_CLOCK"] = "1"
        super().launch()

    def advance(self, ms):
        """Moves the manual clock on; its monotonic reading after."""
        self.clocked += 1
        ident = "clock-%d" % self.clocked
        self.host.send({"id": ident, "op": "clock", "advance_ms": ms})
        reply = self.host.reply(ident, timeout=30)
        assert reply["ok"], reply
        return reply["value"]["monotonic_ms"]

    def err(self):
        return "".join(self.host.stderr)

    def device_pub(self):
        data = (self.home / "data" / "pellun" / "keystore.bin").read_bytes()
        return parse_plaintext(open_keystore(data, self.home / "cfg"))["device_pub"]

    def said(self, text, timeout=20, times=1):
        """Whether standard error held `text` `times` times within `timeout`
        s: its lines come beside the answers and events and may trail them."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.err().count(text) >= times:
                return True
            time.sleep(0.05)
        return False

    def radio_on(self):
        assert self.ok("start_ble_control") == {"running": True, "canAdvertise": True}
        end = time.monotonic() + 20
        while self.ok("ble_plane_state") != {"started": True, "advertising": True, "scanning": True}:
            assert time.monotonic() < end, self.ok("ble_plane_state")
            time.sleep(0.1)


@contextlib.contextmanager
def two_alone(headless_path, tmp_path, sock_dir, tag):
    """A pn-ble-sim broker and two instances on it, A and B, each in a
    namespace of its own with nothing but its loopback; the instances are
    stopped, the namespaces deleted and the broker ended afterwards."""
    namespaces_permitted(tag)
    sock = os.path.join(sock_dir, "medium.sock")
    broker = start_broker(BLE_SIM, sock)
    names, made = [], []
    try:
        for x in ("a", "b"):
            ns = f"{tag}{os.getpid()}{x}"
            sh("ip", "netns", "add", ns)
            names.append(ns)
            sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
            made.append(Alone(headless_path, ns, tmp_path / x, sock))
        yield made, sock
    finally:
        for inst in made:
            inst.stop()
        for ns in names:
            sh("ip", "netns", "del", ns, check=False)
        os.kill(broker.pid, signal.SIGTERM)
        broker.wait(timeout=10)


@pytest.fixture
def lone_radios(headless_path, tmp_path, sock_dir):  # noqa: F811
    with two_alone(headless_path, tmp_path, sock_dir, "pqb") as (made, sock):
        for inst in made:
            inst.start()
        yield made[0], made[1], sock


def advertiser_of(sock, token):
    """The medium's stack whose advert's service data ends in the 8-byte token
    and nothing more (a 16-byte service UUID before it)."""
    found = []
    for st in json.loads(ctl(sock, "list")):
        for section in st["advert"]:
            if section["type"] == 0x21 and len(section["data"]) == 2 * (16 + 8):
                if bytes.fromhex(section["data"])[16:] == token:
                    found.append(st["address"])
    return found


def show_alone(a, sock):
    shown = a.ok("quick_share_show")
    assert "a" not in link_fields(shown["payload"])  # no address: Bluetooth carries it alone
    code = shown["numericCode"]
    assert code == code_of(shown["payload"])
    end = time.monotonic() + 10
    while not advertiser_of(sock, token_of(code)):
        assert time.monotonic() < end, ctl(sock, "list")
        time.sleep(0.1)
    [addr] = advertiser_of(sock, token_of(code))
    return shown, addr


def confirm_words(a, b):
    words_a = a.wait_event("onQuickShareSasReady", timeout=30)["sas"]
    words_b = b.wait_event("onQuickShareSasReady", timeout=30)["sas"]
    assert len(words_a) == 6 and words_a == words_b
    assert a.ok("quick_share_confirm_sas", {"expectedSas": words_a}) is None
    assert b.ok("quick_share_confirm_sas", {"expectedSas": words_b}) is None


def test_typed_digits_find_the_showing_device_over_the_radio_alone(lone_radios):
    a, b, sock = lone_radios
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    for inst in (a, b):
        inst.radio_on()
    shown, _ = show_alone(a, sock)
    code = shown["numericCode"]

    # Digits nobody shows: nothing is sighted, and the search ends at 20 s.
    wrong = "%06d" % ((int(code) + 1) % 1_000_000)
    started = time.monotonic()
    reply = b.call("quick_share_begin_from_code", {"code": wrong}, timeout=60)
    took = time.monotonic() - started
    assert not reply["ok"] and reply["error"]["message"] == NO_ANSWER, reply
    assert 19 <= took <= 26, took

    started = time.monotonic()
    assert b.ok("quick_share_begin_from_code", {"code": code}, timeout=60) == a_id
    assert time.monotonic() - started < 20
    assert b.said("quick-share rendezvous token sighted — dialing")
    assert a.said("quick-share code matched an armed window — payload sent")
    confirm_words(a, b)
    assert a.wait_event("onQuickShareEstablished", timeout=30)["peer_device_id"] == b_id
    assert b.wait_event("onQuickShareEstablished", timeout=30)["peer_device_id"] == a_id


def test_a_scanned_link_waits_out_refused_dials_and_then_establishes(lone_radios):
    a, b, sock = lone_radios
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    for inst in (a, b):
        inst.radio_on()
    shown, a_addr = show_alone(a, sock)
    ctl(sock, "connect", a_addr, "refused")
    assert b.ok("quick_share_begin_from_scan", {"payload": shown["payload"]}) == a_id
    assert b.said("quick-share rendezvous dial refused — waiting 2s before the next one")
    assert b.said("the radio refused this quick-share rendezvous dial again — waiting 4s before the next one")
    again = [x for x in b.err().splitlines() if "dial again — waiting 4s" in x]
    assert "refusals=2" in again[0], again
    ctl(sock, "connect", a_addr, "normal")
    # A scanned link compares no words.
    assert a.wait_event("onQuickShareEstablished", timeout=40)["peer_device_id"] == b_id
    assert b.wait_event("onQuickShareEstablished", timeout=40)["peer_device_id"] == a_id
    assert not [e for e in b.host.events if e["name"] == "onQuickShareSasReady"]
    # A quick share proves the code, not a pairing: once each side knows the
    # link's peer, neither holds the link as authenticated.
    for inst, peer in ((a, b_id), (b, a_id)):
        end = time.monotonic() + 10
        while True:
            snap = json.loads(inst.ok("debug_snapshot"))["services"]
            if [c for c in snap["ble_wire"]["live_conns"] if c["peer"] == peer[:16]]:
                break
            assert time.monotonic() < end, snap["ble_wire"]
            time.sleep(0.1)
        time.sleep(0.5)
        ladder = json.loads(inst.ok("debug_snapshot"))["services"]["control_ladder"]
        assert ladder["ble_authenticated_conns"] == 0, ladder


def test_an_advertiser_that_gives_up_parks_the_window_until_it_returns(lone_radios):
    a, _, sock = lone_radios
    a.radio_on()
    [a_addr] = [st["address"] for st in json.loads(ctl(sock, "list")) if st["advert"]][:1]
    ctl(sock, "adverts", a_addr, "refuse")
    shown = a.ok("quick_share_show")
    assert a.wait_event("onQuickShareArmed") == shown
    assert a.wait_event("onQuickShareDisarmed", timeout=20) == {"reason": "radio-lost"}
    assert a.said("the platform refused to advertise — restarting our own advertiser", times=3), a.err()[-3000:]
    assert a.said("the platform GAVE UP advertising")
    assert a.said("the advertiser gave up under a BLE-only code — disarming it, nothing can reach it")
    ctl(sock, "adverts", a_addr, "allow")
    assert a.wait_event("onQuickShareArmed", timeout=30) == shown
    assert advertiser_of(sock, token_of(shown["numericCode"])) == [a_addr]


def test_a_scanned_link_whose_device_never_shows_up_fails_as_link_lost(lone_radios):
    a, b, sock = lone_radios
    a.radio_on()
    shown, _ = show_alone(a, sock)
    deadline = int(link_fields(shown["payload"])["exp"]) + 60_000
    a.stop()  # its token leaves the air
    # B's clock runs from its start at the machine's wall time, and moves only when told.
    b.stop()
    b.manual_clock = True
    started = time.time() * 1000
    b.launch()
    b.start()
    b.radio_on()
    assert b.ok("quick_share_begin_from_scan", {"payload": shown["payload"]})
    moved = b.advance(int(deadline - started) - 3_000)
    time.sleep(1)
    assert not [e for e in b.host.events if e["name"] == "onQuickShareFailed"], moved
    b.advance(6_000)
    failed = b.wait_event("onQuickShareFailed", timeout=10)
    assert failed["reason"] == "link-lost", failed
    assert "the quick-share code expired before its device was seen" in failed["error"]["message"], failed
    assert failed["window_id"]
    assert b.said("a Quick Share rendezvous dial died before its handshake started")


def pair_over_radio(a, b):
    """A pairs with B over the radio alone; A dialled, so A holds the proven link."""
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    for inst in (b, a):
        inst.radio_on()
    assert b.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
    tag = hashlib.sha256(b.device_pub() + b"pellun/ble-visible/v1").digest()[:8].hex()
    a.wait_event("onBleDeviceFound", lambda p: p["token"] == tag, timeout=20)
    pairing = a.ok("begin_pairing_over_ble", {"deviceId": tag})
    sas = a.wait_event("onPairingSasReady", lambda p: p["pairing_id"] == pairing, timeout=30)["sas"]
    assert b.wait_event("onPairingSasReady", lambda p: p["pairing_id"] == pairing, timeout=30)["sas"] == sas
    for inst in (b, a):
        assert inst.ok("confirm_pairing_sas", {"pairingId": pairing, "expectedSas": sas}) is None
    assert a.wait_event("onPairingVerified", timeout=30) == {"pairing_id": pairing, "device_id": b_id}
    assert b.wait_event("onPairingVerified", timeout=30) == {"pairing_id": pairing, "device_id": a_id}
    return a_id, b_id


def test_a_code_typed_on_a_device_holding_a_proven_link_rides_that_link(lone_radios):
    a, b, sock = lone_radios
    b_id, a_id = pair_over_radio(b, a)
    shown, _ = show_alone(a, sock)
    assert b.ok("quick_share_begin_from_code", {"code": shown["numericCode"]}, timeout=60) == a_id
    assert b.said("quick-share rendezvous is riding the authenticated BLE link this device already holds to the peer")
    assert "quick-share code dial refused" not in b.err()
    confirm_words(a, b)
    assert a.wait_event("onQuickShareEstablished", timeout=30)["peer_device_id"] == b_id
    assert b.wait_event("onQuickShareEstablished", timeout=30)["peer_device_id"] == a_id

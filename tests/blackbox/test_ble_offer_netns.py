"""A transfer offer over the Bluetooth LE lane alone: two pn-headless, each
in a network namespace with nothing but its loopback, on one pn-ble-sim
broker. A makes an account through the page, B joins it by enrollment over
BLE, and their link is authenticated by the certificate exchange. With no
account server and no LAN, A's offer to its own account reaches B over that
link only, and B's acceptance, which has no server leg to stand on, comes
back the same way: A reports "accepted". Needs root for `ip netns`."""

import contextlib
import os
import queue
import signal
import time

from ble_broker import start_broker
from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from netns import namespaces_permitted, sh
from test_enroll_ble_netns import found
from test_quick_share_ble_netns import BLE_SIM, Alone


class Radio(Alone):
    """An instance alone on the medium that also logs the offer lanes."""

    def launch(self):
        self.env["PN_BLE_SIM_SOCKET"] = self.sock
        self.env["PN_LOG"] = "pn::wire::ble=debug,pn::svc::presence=debug,pn=info,warn"
        Instance.launch(self)


@contextlib.contextmanager
def two_radios(headless_path, tmp_path, sock_dir, tag):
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
            made.append(Radio(headless_path, ns, tmp_path / x, sock).start())
        yield made
    finally:
        for inst in made:
            inst.stop()
        for ns in names:
            sh("ip", "netns", "del", ns, check=False)
        os.kill(broker.pid, signal.SIGTERM)
        broker.wait(timeout=10)


def pump_until(insts, done, timeout, why):
    end = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < end, (why, [i.err()[-3000:] for i in insts])
        for inst in insts:
            try:
                inst.host.take(timeout=0.1)
            except queue.Empty:
                pass


def events(inst, name, pred=lambda p: True):
    return [e["payload"] for e in inst.host.events if e["name"] == name and pred(e["payload"])]


def joined(a, b):
    """B joins A's account over BLE, as the page's enrollment screens do."""
    assert a.ok("create_account", {"displayName": "desk"}) is None
    for inst in (a, b):
        assert inst.ok("register_peer_phase_listener") is None
        inst.radio_on()
    enroll_id = a.ok("start_enrollment_offer_ble").split("/")[3]
    assert b.ok("begin_enrollment_over_ble", {"deviceId": found(b, a, timeout=60)}) is None
    words = a.wait_event("onSasReady", timeout=60)["sas"]
    assert b.wait_event("onSasReady", timeout=60)["sas"] == words
    assert a.ok("approve_joiner_ble", {"enrollId": enroll_id, "expectedSas": words}) is None
    assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
    a.wait_event("onEnrollmentCompleted", timeout=90)
    b.wait_event("onEnrollmentCompleted", timeout=90)
    assert b.ok("get_account_id") == a.ok("get_account_id")


def test_an_offer_and_its_answer_cross_the_ble_link_alone(headless_path, tmp_path, sock_dir):  # noqa: F811
    with two_radios(headless_path, tmp_path, sock_dir, "pbo") as (a, b):
        joined(a, b)
        up = lambda inst: events(inst, "onPeerLinkState", lambda p: p["phase"] == "up-auth")  # noqa: E731
        pump_until((a, b), lambda: up(a) and up(b), 120, "no authenticated link")

        src = tmp_path / "outbox"
        src.mkdir()
        files = [src / "ble one.bin", src / "ble two.txt"]
        files[0].write_bytes(os.urandom(3000))
        files[1].write_bytes(b"over the air\n")
        metas = [a.ok("read_file_meta", {"localPath": str(p), "blockSize": 0}) for p in files]
        aid = a.ok("get_account_id")
        offer_id = a.ok("create_transfer_offer", {
            "toAccount": aid, "files": metas,
            "paths": [{"fileId": m["fileId"], "path": str(p)} for m, p in zip(metas, files)]})
        # No server: a local id; no LAN address and no relay for the other lanes.
        assert len(offer_id) == 32, offer_id
        pump_until((a, b), lambda: events(b, "onIncomingOffer", lambda p: p["offer_id"] == offer_id), 60,
                   "no offer on B")
        [shown] = events(b, "onIncomingOffer", lambda p: p["offer_id"] == offer_id)
        assert shown["from_account"] == aid, shown
        assert [(f["name"], f["size"]) for f in shown["files"]] == [(p.name, p.stat().st_size) for p in files]
        assert a.said("offer pushed over BLE control lane", timeout=30), a.err()[-3000:]
        assert a.said("offer LAN push skipped: no LAN control address on record for this device", timeout=30)

        assert b.ok("respond_transfer_offer", {"offerId": offer_id, "accept": True}) is None
        pump_until((a, b), lambda: events(a, "onOfferStatus",
                                          lambda p: p["offer_id"] == offer_id and p["status"] == "accepted"),
                   60, "no acceptance on A")

"""Transfer offers between two friend accounts, one pn-headless each in a
network namespace of its own on one bridged segment, the test server beside
A: accounts made as users make them, friends by a request and its
acceptance. A offers B's account two files; B's heartbeat brings the offer
once, B accepts, A's poll hears "accepted" and sends the files live; they
arrive byte-identical and both histories hold the transfer; B reads it with
read receipts on, and A's record of the send is marked read. A decline and
a cancel end offers the way the page sees them."""

import hashlib
import json
import os
import queue
import time
from pathlib import Path

import pytest

from friend_devices import Device, make_friends
from headless import headless_path  # noqa: F401
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

segment = segment_fixture("pnfo")
SERVER_IP = "10.89.7.1"


@pytest.fixture
def pair_of_friends(segment, pn_server, headless_path, tmp_path):
    segment.up({"a": SERVER_IP, "b": "10.89.7.2"})
    server = pn_server(tls_names=[SERVER_IP], netns=segment.ns("a"), host=SERVER_IP)
    made = []
    try:
        for name in ("a", "b"):
            d = Device(headless_path, segment.ns(name), tmp_path / name)
            d.env["SSL_CERT_FILE"] = server.ca.ca_file
            made.append(d)
            d.start(server, "dev-" + name, url=url_of(server))
        a, b = made
        # Each device's key is published after its registration; a friend's
        # listing names only devices with one.
        end = time.monotonic() + 60
        while not all(published(server, d) for d in made):
            assert time.monotonic() < end, "a device never published its X25519 key"
            time.sleep(0.2)
        make_friends(server, a, b, b.account_id)
        # Each shares its device with the other, as the friend's Privacy section does.
        for d, other in ((a, b), (b, a)):
            d.ok("list_friends")
            assert d.ok("set_friend_device_acl", {"accountId": other.account_id, "deviceIds": [d.device_id]}) is None
        for d, other in ((a, b), (b, a)):
            listed = d.ok("list_friend_devices", {"accountId": other.account_id})
            assert [row["device_id"] for row in listed] == [other.device_id], listed
            assert d.ok("register_transfer_offer_listener") is None
        yield server, a, b
    finally:
        for d in made:
            d.stop()


def published(server, device):
    fields = server.control("fields", account_id=device.account_id)["fields"]
    return any(f["field"] == "x25519." + device.device_id and f.get("writer") == device.device_id for f in fields)


def url_of(server):
    return "wss://%s:%d/ws" % (SERVER_IP, server.port)


def pump(device, seconds=0.5):
    try:
        device.host.take(timeout=seconds)
    except queue.Empty:
        pass


def payloads(device, name):
    return [e["payload"] for e in device.events(name)]


def wait_payload(device, name, check=lambda p: True, timeout=60):
    end = time.monotonic() + timeout
    while True:
        hits = [p for p in payloads(device, name) if check(p)]
        if hits:
            return hits[0]
        assert time.monotonic() < end, "no %s within %ss: %s" % (name, timeout, "".join(device.host.stderr[-40:]))
        pump(device)


def statuses(device, offer_id):
    return [p["status"] for p in payloads(device, "onOfferStatus") if p["offer_id"] == offer_id]


def offer_args(device, to_account, files):
    metas = [device.ok("read_file_meta", {"localPath": str(p), "blockSize": 0}) for p in files]
    return {"toAccount": to_account, "files": metas,
            "paths": [{"fileId": m["fileId"], "path": str(p)} for m, p in zip(metas, files)]}


def outbox(tmp_path):
    src = tmp_path / "outbox"
    src.mkdir()
    one, two = src / "one \u00e9.bin", src / "two.txt"
    one.write_bytes(os.urandom(3 * 65536 + 11))
    two.write_bytes(b"hello from a friend\n")
    return [one, two]


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def pending_sends(device):
    path = device.data / "pending_sends.json"
    return json.loads(path.read_text()) if path.exists() else {}


def history(device):
    path = device.data / "transfer_history.json"
    return json.loads(path.read_text())["records"] if path.exists() else []


def test_an_accepted_offer_to_a_friend_account_sends_its_files(pair_of_friends, tmp_path):
    server, a, b = pair_of_friends
    for d in (a, b):
        assert d.ok("set_signal_server", {"url": url_of(server)}) is None
    b.ok("start_receiver")
    downloads = Path(b.ok("get_download_dir"))
    files = outbox(tmp_path)

    offer_id = a.ok("create_transfer_offer", offer_args(a, b.account_id, files))
    assert isinstance(offer_id, str) and offer_id, offer_id
    wait_payload(a, "onOfferStatus", lambda p: p["offer_id"] == offer_id)
    assert statuses(a, offer_id) == ["pending"]

    # B hears of it from its heartbeat, once, however many beats list it.
    assert b.ok("start_presence_heartbeat") is None
    shown = wait_payload(b, "onIncomingOffer", lambda p: p["offer_id"] == offer_id)
    assert shown["from_account"] == a.account_id, shown
    assert [(f["name"], f["size"]) for f in shown["files"]] == [(p.name, p.stat().st_size) for p in files], shown
    assert shown["total_size"] == sum(p.stat().st_size for p in files), shown

    assert b.ok("respond_transfer_offer", {"offerId": offer_id, "accept": True}) is None
    wait_payload(a, "onOfferStatus", lambda p: p["offer_id"] == offer_id and p["status"] == "accepted")

    end = time.monotonic() + 120
    while not all((downloads / p.name).exists() and digest(downloads / p.name) == digest(p) for p in files):
        assert time.monotonic() < end, "files not in B's downloads: %s\nA: %s\nB: %s" % (
            sorted(os.listdir(downloads)) if downloads.exists() else None, "".join(a.host.stderr[-40:]),
            "".join(b.host.stderr[-80:]))
        pump(a, 0.2)
        pump(b, 0.2)
    assert len(payloads(b, "onIncomingOffer")) == 1
    started = [p for p in payloads(a, "onOfferSessionStarted") if p["offer_id"] == offer_id]
    assert len(started) == 1, started

    def holds(device, direction):
        return [r for r in history(device) if r["direction"] == direction and r["status"] == "completed"]

    end = time.monotonic() + 30
    while not (holds(a, "send") and holds(b, "recv")):
        assert time.monotonic() < end, (history(a), history(b))
        time.sleep(0.2)

    # B reads what it received, with read receipts on: A's record of the send is marked read.
    [received] = holds(b, "recv")
    assert [r["id"] for r in holds(a, "send")] == [received["id"]], (history(a), received)
    assert holds(a, "send")[0].get("seen_at") is None
    assert b.ok("set_read_receipts", {"on": True}) is None
    # The relayed line is taken by A's receiver, which the program keeps running.
    a.ok("start_receiver")
    changes = len(payloads(a, "onTransferHistoryChanged"))
    assert b.ok("mark_transfer_seen", {"transferId": received["id"]}) is None
    end = time.monotonic() + 60
    while holds(a, "send")[0].get("seen_at") is None:
        assert time.monotonic() < end, ("the send was never marked read", "".join(a.host.stderr[-40:]),
                                        "".join(b.host.stderr[-40:]))
        pump(a, 0.2)
    assert abs(holds(a, "send")[0]["seen_at"] - time.time()) < 300
    end = time.monotonic() + 30
    while len(payloads(a, "onTransferHistoryChanged")) <= changes:
        assert time.monotonic() < end, "the page was not told of the read send"
        pump(a, 0.2)


def test_a_declined_offer_and_a_cancelled_one_end_as_the_page_sees_them(pair_of_friends, tmp_path):
    server, a, b = pair_of_friends
    files = outbox(tmp_path)

    # Declined there: A hears it from its poll; a retry is refused for it.
    offer_id = a.ok("create_transfer_offer", offer_args(a, b.account_id, files))
    assert b.ok("start_presence_heartbeat") is None
    wait_payload(b, "onIncomingOffer", lambda p: p["offer_id"] == offer_id)
    assert b.ok("respond_transfer_offer", {"offerId": offer_id, "accept": False}) is None
    # A second answer changes nothing.
    assert b.ok("respond_transfer_offer", {"offerId": offer_id, "accept": True}) is None
    wait_payload(a, "onOfferStatus", lambda p: p["offer_id"] == offer_id and p["status"] == "declined")
    # The decline is told first, then the offer's retained send goes.
    end = time.monotonic() + 30
    while offer_id in pending_sends(a):
        assert time.monotonic() < end, pending_sends(a)
        time.sleep(0.1)
    refused = a.err("retry_offer_send", {"offerId": offer_id})
    assert refused["message"].endswith("offer %s was declined by the recipient" % offer_id), refused
    assert refused["errorCode"] == "E-1001", refused
    assert "accepted" not in statuses(a, offer_id)

    # Cancelled here: "cancelled" reaches the page and the server forgets it.
    gone = a.ok("create_transfer_offer", offer_args(a, b.account_id, files))
    assert a.ok("cancel_transfer_offer", {"offerId": gone}) is None
    wait_payload(a, "onOfferStatus", lambda p: p["offer_id"] == gone and p["status"] == "cancelled")
    end = time.monotonic() + 30
    while not any(e.get("method") == "DELETE" and e.get("path") == "/api/v1/transfer/offers/" + gone
                  for e in server.requests()):
        assert time.monotonic() < end, "no DELETE of the cancelled offer"
        time.sleep(0.1)
    retried = a.err("retry_offer_send", {"offerId": gone})
    assert retried["message"].endswith("no pending send for offer " + gone), retried

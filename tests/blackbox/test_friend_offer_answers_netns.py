"""Offers between friends when a device goes away or two answer: Ann with
one device, Bea with two (the second joined by recovery), each a
pn-headless started as the page starts it, on one LAN with the test server
speaking as a live one. Friends by name, every device shared.

Ann's offer accepted while Ann is gone: Ann started again sends it without
a retry. Both of Bea's devices answer: the second reads that the offer was
answered on the other one, its card is retracted, and Ann hears nothing
from it. An accept redirected to Bea's other device while that one is off
stays pending, in words, and Bea can still take it herself. Needs root for
`ip netns`."""

import json
import time

import pytest

from friend_people import (Person, answer_cards, arrived, befriend, claim, file_args, outbox, second_device,
                           share)
from headless import headless_path  # noqa: F401  (fixture)
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (fixture)

segment = segment_fixture("pnoa")
LAN = {"s": "10.87.7.3", "a": "10.87.7.1", "b": "10.87.7.2", "c": "10.87.7.4"}
LOG = "pn::svc::friends=debug,pn::svc::presence=debug,pn=info,warn"


@pytest.fixture
def three(segment, pn_server, headless_path, tmp_path):
    segment.up(LAN)
    server = pn_server(tls_names=[LAN["s"]], netns=segment.ns("s"), host=LAN["s"])
    server.control("friend_pushes", on=True)
    url = "wss://%s:%d/ws" % (LAN["s"], server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_LOG": LOG}
    ann, bea, bea2 = (Person(headless_path, segment.ns(x), tmp_path / x, env) for x in ("a", "b", "c"))
    try:
        ann.make_account("ann", url)
        bea.make_account("bea", url)
        second_device(server, bea, bea2, url, "bea@example.test")
        # The first device's page lists the account's devices again (its
        # roster screen), and so knows the one that joined.
        assert bea2.device_id in [d["deviceId"] for d in bea.ok("get_server_roster")]
        claim(bea, "bea")
        befriend(ann, bea, "bea")
        ann.ok("list_friends")
        bea2.ok("list_friends")
        assert bea.ok("set_friend_device_acl", {"accountId": ann.account_id,
                                                "deviceIds": [bea.device_id, bea2.device_id]}) is None
        share(ann, bea)
        yield server, url, ann, bea, bea2
    finally:
        for p in (ann, bea, bea2):
            p.stop()


def pending_sends(person):
    path = person.data / "pending_sends.json"
    return json.loads(path.read_text()) if path.exists() else {}


def offer(ann, bea, tmp_path, tag):
    src = outbox(tmp_path / "out", tag)
    metas, paths = file_args(ann, [src])
    return src, ann.ok("create_transfer_offer", {"toAccount": bea.account_id, "files": metas, "paths": paths})


def lands(receiver, src, others=(), limit=60):
    answered = set()
    end = time.monotonic() + limit
    while not arrived(receiver, src):
        answer_cards(receiver, answered)
        assert time.monotonic() < end, "the file never landed: %s" % receiver.tail(80)
        receiver.pump(0.1)
        for o in others:
            o.pump(0.01)


def test_an_offer_accepted_while_its_sender_was_gone_is_sent_once_it_starts(three, tmp_path):
    server, url, ann, bea, bea2 = three
    src, offer_id = offer(ann, bea, tmp_path, "while-gone")
    bea.wait_payload("onIncomingOffer", lambda p: p["offer_id"] == offer_id)
    ann.kill()
    assert bea.ok("respond_transfer_offer", {"offerId": offer_id, "accept": True}) is None
    ann.open_core()
    ann.go_online(url)
    lands(bea, src, others=(ann,))
    # Sent once: its manifest goes, so a further start sends nothing again.
    end = time.monotonic() + 30
    while offer_id in pending_sends(ann):
        assert time.monotonic() < end, pending_sends(ann)
        ann.pump()


def test_the_second_of_two_answers_reads_that_the_first_took_it(three, tmp_path):
    server, url, ann, bea, bea2 = three
    src, offer_id = offer(ann, bea, tmp_path, "both-answer")
    for d in (bea, bea2):
        d.wait_payload("onIncomingOffer", lambda p: p["offer_id"] == offer_id)
    assert bea.ok("respond_transfer_offer", {"offerId": offer_id, "accept": True}) is None
    late = bea2.err("respond_transfer_offer", {"offerId": offer_id, "accept": True})
    assert late["code"] == "InvalidArgument", late
    assert late["message"] == "offer %s was already accepted on another device of this account" % offer_id, late
    assert {"offer_id": offer_id, "reason": "settled"} in bea2.payloads("onOfferDismissed")
    lands(bea, src, others=(ann,))
    # The server took Bea's answer, so only Bea's line reached Ann: one from
    # the refused device, arriving first, would have sent the file there.
    dropped = [line for line in ann.host.stderr if "dropping offer-respond" in line]
    assert not dropped, dropped


def test_a_redirect_to_a_device_that_is_off_leaves_the_offer_pending(three, tmp_path):
    server, url, ann, bea, bea2 = three
    src, offer_id = offer(ann, bea, tmp_path, "redirected")
    bea.wait_payload("onIncomingOffer", lambda p: p["offer_id"] == offer_id)
    bea2.kill()
    failed = bea.err("respond_transfer_offer_to_device",
                     {"offerId": offer_id, "accept": True, "destDeviceId": bea2.device_id}, timeout=60)
    assert failed["code"] == "Transport", failed
    assert failed["message"].startswith("redirect to %s failed: " % bea2.device_id), failed
    assert failed["message"].endswith("; the offer is still pending"), failed
    # Still Bea's to take.
    assert bea.ok("respond_transfer_offer", {"offerId": offer_id, "accept": True}) is None
    lands(bea, src, others=(ann,))

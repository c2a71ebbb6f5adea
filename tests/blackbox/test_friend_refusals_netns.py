"""After a block and after a removal, the other account reaches nothing
here and its user reads why. Two accounts, each a pn-headless started as
the page starts it, on one LAN with the test server: friends by name, each
sharing its device, one file sent live to show the road is open. Then Bea
blocks Ann (the server pushing the end of the friendship to Ann) or ends
the friendship (a server that pushes nothing, so Ann learns it only from
the server's answers): Ann's send_to_friend and create_transfer_offer are
refused in words that say the friendship ended, nothing lands on Bea, and
an offer Ann made before the end, still listed by the server when Bea
starts again, is never shown. Needs root for `ip netns`."""

import time

import pytest

from friend_people import Person, befriend, claim, file_args, outbox, send_live, share
from headless import headless_path  # noqa: F401  (fixture)
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (fixture)

segment = segment_fixture("pnrf")
LAN = {"s": "10.87.6.3", "a": "10.87.6.1", "b": "10.87.6.2"}
LOG = "pn::svc::friends=debug,pn::svc::presence=debug,pn=info,warn"


@pytest.fixture
def friends(segment, pn_server, headless_path, tmp_path):
    segment.up(LAN)
    server = pn_server(tls_names=[LAN["s"]], netns=segment.ns("s"), host=LAN["s"])
    url = "wss://%s:%d/ws" % (LAN["s"], server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_LOG": LOG}
    ann, bea = (Person(headless_path, segment.ns(x), tmp_path / x, env) for x in ("a", "b"))
    try:
        yield server, url, ann, bea
    finally:
        for p in (ann, bea):
            p.stop()


@pytest.mark.parametrize("end, pushes", [("block_user", True), ("unfriend", False)])
def test_an_ended_friendship_reaches_nothing_and_says_why(friends, end, pushes, tmp_path):
    server, url, ann, bea = friends
    server.control("friend_pushes", on=pushes)
    for p, name in ((ann, "ann"), (bea, "bea")):
        p.make_account(name, url)
    claim(bea, "bea")
    befriend(ann, bea, "bea")
    ann.ok("list_friends")
    share(bea, ann)
    share(ann, bea)
    # The road is open: one file lands.
    reply, took = send_live(ann, bea, outbox(tmp_path / "out", "before"))
    assert reply["ok"] is True and took is not None, reply

    # An offer made while they are friends, still listed when it ends.
    metas, paths = file_args(ann, [outbox(tmp_path / "out", "offered")])
    offer_id = ann.ok("create_transfer_offer", {"toAccount": bea.account_id, "files": metas, "paths": paths})
    bea.wait_payload("onIncomingOffer", lambda p: p["offer_id"] == offer_id)

    changes = len(ann.payloads("onFriendsChanged"))
    assert bea.ok(end, {"accountId": ann.account_id}) is None
    if pushes:  # the server's push ends it on Ann's side
        end_at = time.monotonic() + 30
        while len(ann.payloads("onFriendsChanged")) == changes:
            assert time.monotonic() < end_at, ann.tail(40)
            ann.pump()
    shown = len(bea.payloads("onIncomingNearbySession")) + len(bea.payloads("onIncomingSession"))

    late = outbox(tmp_path / "out", "after")
    metas, paths = file_args(ann, [late])
    refused = ann.err("send_to_friend", {"accountId": bea.account_id, "files": metas, "paths": paths})
    assert refused["code"] == "InvalidArgument", refused
    assert "is no longer a friend" in refused["message"] and "friendship was ended" in refused["message"], refused
    refused = ann.err("create_transfer_offer", {"toAccount": bea.account_id, "files": metas, "paths": paths})
    assert "is no longer a friend" in refused["message"], refused
    assert len(bea.payloads("onIncomingNearbySession")) + len(bea.payloads("onIncomingSession")) == shown
    assert not (bea.downloads / late.name).exists()

    # Bea starts again: the server still lists the earlier offer, nobody sees it.
    bea.restart(url)
    end_at = time.monotonic() + 30
    dropped = ("dropping offer: its sender is blocked on this device" if end == "block_user"
               else "dropping offer: its sender is no longer a friend of this account")
    while not any(dropped in line for line in bea.host.stderr):
        assert time.monotonic() < end_at, bea.tail(60)
        bea.pump()
    assert [p for p in bea.payloads("onIncomingOffer") if p["offer_id"] == offer_id] == []

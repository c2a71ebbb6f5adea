"""A live send to a friend in the order users act, and in the other orders:
two accounts, each device a pn-headless started as the page starts it
(listeners, receiver, discovery, registration, then the heartbeat and the
foreground edge that bring the signalling socket up), against the test
server. Socket up, befriend by name, share a device, send_to_friend: the
file lands byte-identical without waiting for a heartbeat.

Apart: no route between the two, only the server (speaking as a live one:
friend pushes and presence) and coturn; the relay carries the control
lines and the data. Together: one LAN, the server says nothing of presence
or friendship, so the friend's device is found by its LAN announces alone.

PN_FRIEND_SEND_RUNS=n runs each case n times. Needs root for `ip netns`."""

import os
import subprocess

import pytest

from friend_people import Person, befriend, claim, outbox, send_live, share
from headless import headless_path  # noqa: F401  (fixture)
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (fixture)
from server_waits import wait_until, ws_registered
from two_networks import RELAY, SERVER, two_networks_fixture

networks = two_networks_fixture("pnlv")
segment = segment_fixture("pnls")
USER, PASS = "pn-user", "pn-pass"
LAN = {"s": "10.87.5.3", "a": "10.87.5.1", "b": "10.87.5.2"}
RUNS = range(int(os.environ.get("PN_FRIEND_SEND_RUNS", "1")))
LOG = os.environ.get("PN_FRIEND_SEND_LOG", "pn::svc::friends=debug,pn::svc::presence=debug,pn::wire::server_signal=debug,pn::svc::discovery=debug,pn=info,warn")

# Each order is the steps after the accounts exist; "befriend" is Ann
# asking for "bea" by name and Bea accepting, "share" both privacy
# switches in the given order, "send" Ann's send_to_friend.
ORDERS = {
    "socket, befriend, share, send": ["socket", "befriend", "share bea", "share ann", "send"],
    "socket, befriend, the sender shares first": ["socket", "befriend", "share ann", "share bea", "send"],
    "befriend, share, then the socket, send": ["befriend", "share bea", "share ann", "socket", "send"],
    "befriend, socket, share, send": ["befriend", "socket", "share ann", "share bea", "send"],
}


def coturn(ns):
    return subprocess.Popen(
        ["ip", "netns", "exec", ns, "turnserver", "-n", f"--listening-ip={RELAY}", f"--relay-ip={RELAY}",
         "--min-port=49160", "--max-port=49200", "--no-cli", "--no-tls", "--no-dtls", "--lt-cred-mech",
         f"--user={USER}:{PASS}", "--realm=pellun.test", "--fingerprint"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture
def apart(networks, pn_server, headless_path, tmp_path):
    networks.cut_home()
    server = pn_server(tls_names=[SERVER], netns=networks.ns("s"), host=SERVER)
    server.control("friend_pushes", on=True)
    turn = coturn(networks.ns("s"))
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_WEBRTC_STUN": f"stun:{RELAY}:3478",
           "PN_WEBRTC_TURN": f"turn:{RELAY}:3478", "PN_WEBRTC_TURN_USER": USER, "PN_WEBRTC_TURN_PASS": PASS,
           "PN_LOG": LOG}
    people = [Person(headless_path, networks.ns(x), tmp_path / x, env) for x in ("a", "b")]
    try:
        yield server, "wss://%s:%d/ws" % (SERVER, server.port), people
    finally:
        for p in people:
            p.stop()
        turn.kill()
        turn.wait()


@pytest.fixture
def together(segment, pn_server, headless_path, tmp_path):
    segment.up(LAN)
    server = pn_server(tls_names=[LAN["s"]], netns=segment.ns("s"), host=LAN["s"])
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_LOG": LOG}
    people = [Person(headless_path, segment.ns(x), tmp_path / x, env) for x in ("a", "b")]
    try:
        yield server, "wss://%s:%d/ws" % (LAN["s"], server.port), people
    finally:
        for p in people:
            p.stop()


def play(order, server, url, ann, bea, tmp_path, relay=True):
    """The order's steps; the send's time from the command to the file.
    Over the relay the socket must have registered before the next step."""
    ann.make_account("ann", url, online=False)
    bea.make_account("bea", url, online=False)
    claim(bea, "bea")
    took = None
    for step in ORDERS[order]:
        if step == "socket":
            for p in (ann, bea):
                p.socket_up()
                if relay:
                    wait_until(lambda: ws_registered(server, p.device_id), lambda: p.tail(), 30)
        elif step == "befriend":
            befriend(ann, bea, "bea")
            # What the page does after its add-friend screen: the list again.
            ann.ok("list_friends")
        elif step.startswith("share "):
            who = ann if step.endswith("ann") else bea
            share(who, bea if who is ann else ann)
        elif step == "send":
            src = outbox(tmp_path / "out", "for-bea")
            reply, took = send_live(ann, bea, src)
            assert reply["ok"] is True and took is not None, (reply, ann.tail(80), bea.tail(80))
            # It went live: no offer was made of it.
            assert not bea.payloads("onIncomingOffer"), bea.payloads("onIncomingOffer")
            started_events = ann.payloads("onFriendSendStarted")
            assert [(e["lane"], e["fileCount"]) for e in started_events] == [("live", 1)], started_events
    return took


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("order", list(ORDERS))
def test_a_live_send_over_the_relay_whatever_the_order(apart, order, run, tmp_path):
    server, url, (ann, bea) = apart
    took = play(order, server, url, ann, bea, tmp_path)
    print("relay, %s: landed %.2f s after the send" % (order, took))
    # Well inside one heartbeat: nothing waited for one.
    assert took < 15, took


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("order", ["socket, befriend, share, send", "befriend, share, then the socket, send"])
def test_a_live_send_over_the_lan_without_the_servers_word(together, order, run, tmp_path):
    server, url, (ann, bea) = together
    took = play(order, server, url, ann, bea, tmp_path, relay=False)
    print("LAN, %s: landed %.2f s after the send" % (order, took))
    assert took < 15, took

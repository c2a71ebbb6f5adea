"""The signalling server's friend pushes reaching a device made friends
with four others through the commands (five pn-headless in one namespace,
the test server on loopback): three friend_removed frames tear down three
friendships, a fourth is refused with `spent` 3 and `max` 3 and changes
nothing; after the signalling client restarts, three more pass. Two online
reports give one onFriendPresence and an offline one a second; a request and
an acceptance reach the page, an acceptance of a malformed id asks the server
nothing and is not shown, and the heartbeat's answer brings presence and
requests too. With presence on, the server itself pushes a request, its
acceptance and each friend's socket opening and closing."""

import json
import time

import pytest

from headless import headless_path  # noqa: F401
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from friend_devices import Device, make_friends

segment = segment_fixture("pnfp")

SPENT = ("friend_removed push budget spent for this WS connection — refusing further push-driven teardowns "
         "(the G1-guarded list_friends refresh converges instead)")


def level(device, account):
    field = device.contacts()["fields"].get("contact." + account)
    return field["value"]["level"] if field else None


def wait_until(what, check, timeout=30):
    end = time.monotonic() + timeout
    while not check():
        if time.monotonic() > end:
            raise AssertionError("not within %ss: %s" % (timeout, what))
        time.sleep(0.05)


def count_events(device, name):
    """Events come out beside the replies: drain what is there without waiting long."""
    while True:
        try:
            device.host.take(timeout=0.2)
        except Exception:  # noqa: BLE001 (queue.Empty: nothing more for now)
            break
    return len(device.events(name))


@pytest.fixture
def circle(segment, pn_server, headless_path, tmp_path):
    segment.up({"a": "10.89.0.1"})
    ns = segment.ns("a")
    server = pn_server(netns=ns)
    devices = [Device(headless_path, ns, tmp_path / name) for name in ("x", "y0", "y1", "y2", "y3")]
    try:
        for i, d in enumerate(devices):
            d.start(server, "dev%d" % i)
        yield server, devices[0], devices[1:]
    finally:
        for d in devices:
            d.stop()


def test_removals_are_budgeted_per_connection_and_presence_flips_once(circle):
    server, x, ys = circle
    for y in ys:
        make_friends(server, x, y, y.account_id)
    assert sorted(r["account_id"] for r in x.ok("list_friends")) == sorted(y.account_id for y in ys)
    url = "ws://127.0.0.1:%d/ws" % server.port
    assert x.ok("set_signal_server", {"url": url}) is None

    def push(**frame):
        assert server.control("push", account_id=x.account_id, frame=frame)["sent"] == 1

    before = count_events(x, "onFriendsChanged")
    for y in ys[:3]:
        push(t="friend_removed", account=y.account_id)
        wait_until("%s torn down" % y.account_id[:8], lambda y=y: level(x, y.account_id) == "removed")
    assert count_events(x, "onFriendsChanged") >= before + 3
    push(t="friend_removed", account=ys[3].account_id)
    wait_until("the refusal", lambda: any(SPENT in line for line in x.host.stderr))
    [line] = [line for line in x.host.stderr if SPENT in line]
    assert "spent=3" in line and "max=3" in line, line
    assert level(x, ys[3].account_id) == "friend"

    # A new connection: the budget starts over. The refresh pins the three
    # again (the server still lists them), then three more pushes pass.
    assert x.ok("set_signal_server", {"url": url}) is None
    x.ok("list_friends")
    assert all(level(x, y.account_id) == "friend" for y in ys)
    for y in ys[:3]:
        push(t="friend_removed", account=y.account_id)
        wait_until("%s torn down again" % y.account_id[:8], lambda y=y: level(x, y.account_id) == "removed")
    assert sum(SPENT in line for line in x.host.stderr) == 1

    # Presence: two online reports flip once, an offline one again.
    friend = ys[3].account_id
    for online in (True, True, False):
        push(t="friend_presence", account=friend, online=online)
    wait_until("two presence events", lambda: count_events(x, "onFriendPresence") >= 2)
    time.sleep(0.3)
    flips = [e["payload"] for e in x.events("onFriendPresence")]
    assert flips == [{"account": friend, "online": True}, {"account": friend, "online": False}], flips

    # A request and an acceptance reach the page; the acceptance pins nothing
    # the server does not list (ys[0] was torn down here, but is listed).
    push(t="friend_request", from_account="a" * 64)
    wait_until("the request", lambda: count_events(x, "onFriendRequest") >= 1)
    assert x.events("onFriendRequest")[0]["payload"] == {"from_account": "a" * 64}
    push(t="friend_accepted", account=ys[0].account_id)
    wait_until("the acceptance", lambda: count_events(x, "onFriendAccepted") >= 1)
    assert level(x, ys[0].account_id) == "friend"
    frames = [json.loads(e["out"]) for e in server.requests() if e.get("ws") and e.get("out")]
    assert sum(f.get("t") == "friend_removed" for f in frames) == 7

    # An acceptance naming what cannot be a path segment asks the server
    # nothing and is not shown: nothing was pinned for it.
    mark = len(server.requests())
    push(t="friend_accepted", account="../../accounts")
    wait_until("the odd acceptance", lambda: any("friend_accepted push not shown" in line for line in x.host.stderr))
    assert count_events(x, "onFriendAccepted") == 1
    assert not [e for e in server.requests()[mark:] if ".." in e.get("path", "")]

    # The heartbeat's answer carries presence and requests the same way.
    server.control("ping_script", answers=[{"friend_presence": [{"account": friend, "online": True}],
                                            "friend_requests": ["b" * 64]}])
    assert x.ok("start_presence_heartbeat") is None
    wait_until("the heartbeat's presence", lambda: count_events(x, "onFriendPresence") >= 3)
    assert x.events("onFriendPresence")[2]["payload"] == {"account": friend, "online": True}
    wait_until("the heartbeat's request", lambda: count_events(x, "onFriendRequest") >= 2)
    assert x.events("onFriendRequest")[1]["payload"] == {"from_account": "b" * 64}


def test_the_server_with_presence_pushes_requests_answers_and_presence_as_they_happen(segment, pn_server, headless_path,
                                                                                       tmp_path):
    segment.up({"a": "10.89.0.1"})
    ns = segment.ns("a")
    server = pn_server(netns=ns)
    server.control("presence", on=True)
    x, y = Device(headless_path, ns, tmp_path / "x"), Device(headless_path, ns, tmp_path / "y")
    try:
        # As the program starts for a newcomer: in the foreground and told
        # the server before there is an account, which is made and
        # registered afterwards. Nothing kicks the signalling socket but
        # the registration.
        for d, name in ((x, "x"), (y, "y")):
            d.start_newcomer(server, name)

        def registered(device):
            return any(e.get("ws") and e.get("device") == device.device_id and e.get("out") == '{"v":1,"t":"registered"}'
                       for e in server.requests())
        wait_until("both sockets open", lambda: registered(x) and registered(y), timeout=15)
        x.ok("send_friend_request", {"handleOrUsername": y.account_id})
        assert y.wait_event("onFriendRequest")["payload"] == {"from_account": x.account_id}
        assert y.ok("respond_friend_request", {"accountId": x.account_id, "accept": True}) is None
        x.wait_event("onFriendAccepted")
        assert level(x, y.account_id) == "friend"
        online = {"account": y.account_id, "online": True}
        wait_until("y online on x", lambda: count_events(x, "onFriendPresence") >= 1)
        assert x.events("onFriendPresence")[0]["payload"] == online
        # X's socket opens again: Y, a friend by now, hears it online.
        assert x.ok("set_signal_server", {"url": "ws://127.0.0.1:%d/ws" % server.port}) is None
        wait_until("x online on y", lambda: count_events(y, "onFriendPresence") >= 1)
        assert y.events("onFriendPresence")[0]["payload"] == {"account": x.account_id, "online": True}
        # Y's program ends: its socket closes, and x hears it at once.
        y.stop()
        wait_until("y offline on x", lambda: count_events(x, "onFriendPresence") >= 2, timeout=15)
        assert x.events("onFriendPresence")[1]["payload"] == {"account": y.account_id, "online": False}
    finally:
        x.stop()
        y.stop()

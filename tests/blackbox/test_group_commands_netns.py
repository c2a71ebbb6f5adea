"""The page's group, friend-setting, offer-argument and heartbeat commands
through pn-headless, each device in one namespace with the test server on
loopback, accounts made as users make them and friends made by a request
and its acceptance. Groups change only on the server; every change is
followed by the refresh that brings the store, groups.json and
onGroupsChanged after it. A member who is not a friend, or an update of a
group this device has not stored, is refused before any request."""

import json
import time

import pytest

from friend_devices import Device, make_friends, paths
from headless import headless_path  # noqa: F401
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

segment = segment_fixture("pngr")


@pytest.fixture
def world(segment, pn_server, headless_path, tmp_path):
    segment.up({"a": "10.89.0.1"})
    ns = segment.ns("a")
    server = pn_server(netns=ns)
    made = []

    def device(name, **env):
        d = Device(headless_path, ns, tmp_path / name)
        d.env.update(env)
        made.append(d)
        d.start(server, name)
        return d

    try:
        yield server, device
    finally:
        for d in made:
            d.stop()


def after_prefix(error):
    """The text after the kind's prefix ("invalid argument: " and the like)."""
    message = error["message"]
    return message.split(": ", 1)[1] if message.startswith(("invalid argument: ", "internal error: ")) else message


def wait_count(device, name, n, timeout=30):
    end = time.monotonic() + timeout
    while len(device.events(name)) < n:
        assert time.monotonic() < end, "%d of %d %s" % (len(device.events(name)), n, name)
        try:
            device.host.take(timeout=max(0.1, end - time.monotonic()))
        except Exception:  # noqa: BLE001  (queue.Empty: look again)
            pass
    return device.events(name)


def group_requests(server, mark):
    return [p for p in paths(server, mark) if p[1].startswith("/api/v1/groups")]


def test_groups_are_made_changed_left_and_deleted_on_the_server_and_follow_in_the_store(world):
    server, device = world
    x, y, z = device("xena"), device("yuri"), device("zoe")
    make_friends(server, x, y, y.account_id)
    x.ok("list_friends")
    assert x.ok("list_groups") == []

    # Z is no friend of X: refused before any request, no refresh either.
    mark = len(server.requests())
    refused = x.err("create_group", {"name": "trip", "memberAccountIds": [y.account_id, z.account_id]})
    assert (refused["code"], after_prefix(refused), refused["errorCode"]) == (
        "InvalidArgument", "account %s is not a friend" % z.account_id, "E-1001"), refused
    assert group_requests(server, mark) == []

    # Y twice is added once; the answer is the server's id.
    mark = len(server.requests())
    gid = x.ok("create_group", {"name": "trip", "memberAccountIds": [y.account_id, y.account_id]})
    assert group_requests(server, mark) == [
        ("POST", "/api/v1/groups"), ("POST", "/api/v1/groups/%s/members" % gid), ("GET", "/api/v1/groups")]
    [view] = x.ok("list_groups")
    assert list(view) == ["group_id", "name", "member_account_ids", "owner", "created_at"]
    assert (view["group_id"], view["name"], view["member_account_ids"], view["owner"]) == (
        gid, "trip", [x.account_id, y.account_id], x.account_id)
    assert isinstance(view["created_at"], int)
    x.wait_event("onGroupsChanged")
    stored = json.loads((x.data / "groups.json").read_text())
    assert "group." + gid in json.dumps(stored)

    # Y learns of it only from its own refresh.
    assert y.ok("list_groups") == []
    assert y.ok("refresh_groups") == [view]
    assert y.ok("list_groups") == [view]

    # The same name and members: nothing sent but the refresh.
    mark = len(server.requests())
    assert x.ok("update_group", {"groupId": gid, "name": "trip", "memberAccountIds": [y.account_id]}) is None
    assert group_requests(server, mark) == [("GET", "/api/v1/groups")]
    # A rename that leaves X out of the list never removes X (nor the owner).
    assert x.ok("update_group", {"groupId": gid, "name": "Trip!", "memberAccountIds": [y.account_id]}) is None
    [renamed] = x.ok("list_groups")
    assert (renamed["name"], renamed["member_account_ids"]) == ("Trip!", [x.account_id, y.account_id])

    # A group the store does not hold, and a stranger added with a rename: no request.
    mark = len(server.requests())
    unknown = x.err("update_group", {"groupId": "gr-99", "name": "n", "memberAccountIds": []})
    assert (unknown["code"], after_prefix(unknown), unknown["errorCode"]) == (
        "InvalidArgument", "group gr-99 not found", "E-1001"), unknown
    stranger = x.err("update_group", {"groupId": gid, "name": "other", "memberAccountIds": [z.account_id]})
    assert after_prefix(stranger) == "account %s is not a friend" % z.account_id, stranger
    assert group_requests(server, mark) == []

    # A member cannot delete; the server's refusal comes back, the refresh ran.
    mark = len(server.requests())
    denied = y.err("delete_group", {"groupId": gid})
    assert "not_group_owner" in denied["message"] and denied["errorCode"].startswith("E-"), denied
    assert group_requests(server, mark) == [("DELETE", "/api/v1/groups/" + gid), ("GET", "/api/v1/groups")]
    # Y leaves: gone from Y's store, still in X's until X refreshes.
    assert y.ok("leave_group", {"groupId": gid}) is None
    assert y.ok("list_groups") == []
    assert x.ok("refresh_groups")[0]["member_account_ids"] == [x.account_id]
    assert x.ok("delete_group", {"groupId": gid}) is None
    assert x.ok("list_groups") == []
    # Malformed members are the shell's argument error, before the core is asked.
    bad = x.call("create_group", {"name": "n", "memberAccountIds": "not-a-list"})
    assert bad["ok"] is False and isinstance(bad["error"], str) and "memberAccountIds" in bad["error"], bad


def test_friend_settings_check_the_friend_first_and_each_write_announces(world):
    server, device = world
    x, y = device("xena"), device("yuri")
    make_friends(server, x, y, y.account_id)
    stranger = "ab" * 32
    mark = len(server.requests())
    refused = y.err("set_friend_device_acl", {"accountId": stranger, "deviceIds": [y.device_id]})
    assert (refused["code"], after_prefix(refused)) == ("InvalidArgument", "account %s is not a friend" % stranger)
    assert [p for p in paths(server, mark) if p[0] == "PUT"] == [], paths(server, mark)

    before = y.contacts()["fields"]["contact." + x.account_id]["rev"]
    seen = len(y.events("onFriendsChanged"))
    for _ in range(2):
        assert y.ok("set_friend_auto_accept", {"accountId": x.account_id, "autoAccept": True}) is None
    wait_count(y, "onFriendsChanged", seen + 2)
    record = y.contacts()["fields"]["contact." + x.account_id]
    assert (record["rev"], record["value"]["auto_accept"]) == (before + 2, True)


FILE = {"kind": None, "fileId": "ab" * 16, "name": "a.txt", "size": 3, "mimeType": "text/plain",
        "merkleRoot": "cd" * 32, "blockHashes": ["ef" * 32], "blockSize": 4096, "sha256": "01" * 32}


def test_offer_and_send_commands_check_their_arguments_in_order(world):
    server, device = world
    x = device("xena")
    friend = "cd" * 32
    paths_ok = [{"fileId": FILE["fileId"], "path": "/tmp/a"}]
    rows = [
        ("cancel_transfer_offer", {"offerId": ""}, "cancel: bad offer id \"\"", "E-1001"),
        ("cancel_transfer_offer", {"offerId": "o" * 65}, "cancel: bad offer id \"%s\"" % ("o" * 65), "E-1001"),
        ("create_transfer_offer", {"toAccount": friend.upper(), "files": [FILE], "paths": paths_ok},
         "account_id must be 64 lowercase hex chars", None),
        # The account is checked before the empty list.
        ("create_transfer_offer", {"toAccount": "x", "files": [], "paths": paths_ok},
         "account_id must be 64 lowercase hex chars", None),
        ("create_transfer_offer_to_device",
         {"toAccount": friend, "files": [], "paths": paths_ok, "targetDeviceId": ""},
         "create_transfer_offer: no files", None),
        ("create_transfer_offer", {"toAccount": friend, "files": [FILE, FILE], "paths": paths_ok},
         "no local file path set for file " + FILE["fileId"], None),
        ("send_to_friend", {"accountId": friend, "files": [], "paths": paths_ok}, "no files in friend send", None),
        ("send_to_friend_via_mailbox", {"accountId": friend, "files": [FILE], "paths": [], "targetDeviceId": None},
         "no local file path set for file " + FILE["fileId"], None),
        ("send_to_friend_device", {"accountId": friend, "files": [FILE], "targetDeviceId": "d",
                                   "paths": paths_ok + [{"fileId": "99" * 16, "path": "/x"}]},
         "unknown file_id: " + "99" * 16, None),
        ("send_to_group", {"groupId": "g", "files": [], "paths": paths_ok}, "no files in group send", None),
    ]
    for cmd, args, text, code in rows:
        error = x.err(cmd, args)
        assert (error["code"], after_prefix(error), error.get("errorCode")) == ("InvalidArgument", text, code), (
            cmd, error)
    # A size with a fraction is the shell's argument error, not a DesktopError.
    bad = x.call("create_transfer_offer", {"toAccount": friend, "files": [dict(FILE, size=10.0)], "paths": paths_ok})
    assert bad["ok"] is False and isinstance(bad["error"], str), bad
    assert bad["error"].startswith("invalid args `files` for command `create_transfer_offer`"), bad


def test_a_second_heartbeat_start_leaves_one_loop(world):
    server, device = world
    d = device("solo", PN_HEADLESS_MANUAL_CLOCK="1")

    def pings():
        return len([e for e in server.calls() if e["path"] == "/api/v1/presence/ping"])

    def wait_pings(n):
        end = time.monotonic() + 30
        while pings() < n:
            assert time.monotonic() < end, "%d pings, not %d" % (pings(), n)
            time.sleep(0.1)

    assert d.ok("start_presence_heartbeat") is None
    wait_pings(1)
    assert d.ok("start_presence_heartbeat") is None
    wait_pings(2)  # the new loop beats at once
    for i in range(2):
        base = pings()
        # Past the longest wait after a success (18 s and 4 s of jitter): each
        # loop that runs beats once more.
        d.host.send({"id": "clock-%d" % i, "op": "clock", "advance_ms": 23000})
        d.host.reply("clock-%d" % i, timeout=30)
        wait_pings(base + 1)
        time.sleep(1.5)  # room for a second loop's beat to show
        assert pings() == base + 1, "more than one heartbeat loop runs"
    assert d.ok("stop_presence_heartbeat") is None

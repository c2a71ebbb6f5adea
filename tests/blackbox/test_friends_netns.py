"""Two accounts made friends through the page's commands, each a pn-headless
in one namespace with the test server on loopback: X asks for "@bob" (Y's
claimed name, through the directory) or for Y's id in upper-case hex (no
directory query); Y lists and accepts, and its contacts.json holds the
record as written (members in byte order, the 44-character key, revision 1,
Y's device as writer); X's next list_friends pins Y by itself; both hear
onFriendsChanged. Y's access list decides which of its devices X's key
listing discloses. A served key of another account is refused and nothing is
written; a block the server's listing still names stays a block; an id that
cannot be a path segment never reaches the server."""

import base64
import hashlib
import json

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

from friend_devices import Device, make_friends, paths, raw_pub
from headless import headless_path  # noqa: F401
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

segment = segment_fixture("pnfr")


@pytest.fixture
def friends(segment, pn_server, headless_path, tmp_path):
    segment.up({"a": "10.88.0.1"})
    ns = segment.ns("a")
    server = pn_server(netns=ns)
    x, y = Device(headless_path, ns, tmp_path / "x"), Device(headless_path, ns, tmp_path / "y")
    try:
        x.start(server, "laptop")
        y.start(server, "desk")
        yield server, x, y
    finally:
        x.stop()
        y.stop()


def test_a_request_by_name_is_accepted_and_both_sides_pin_the_other(friends):
    server, x, y = friends
    assert y.ok("claim_username", {"handle": "Bob"}) is None
    mark = len(server.requests())
    assert make_friends(server, x, y, "  @bob ") == y.account_id
    assert ("GET", "/api/v1/directory/resolve") in paths(server, mark)

    # Y's record, as Y wrote it.
    store = y.contacts()
    assert list(store) == ["fields", "owner_account"] and store["owner_account"] == y.account_id
    field = store["fields"]["contact." + x.account_id]
    assert list(field) == ["value", "rev", "ts", "writer"]
    assert (field["rev"], field["writer"]) == (1, y.device_id)
    value = field["value"]
    assert list(value) == sorted(value) == ["auto_accept", "created_at", "device_acl", "handle", "level", "pubkey"]
    assert (value["level"], len(value["pubkey"])) == ("friend", 44)
    assert base64.b64decode(value["pubkey"]) == raw_pub(x.account_key)
    y.wait_event("onFriendsChanged")

    # X learns of it from its own refresh.
    rows = x.ok("list_friends")
    assert [(r["account_id"], r["handle"]) for r in rows] == [(y.account_id, "bob")], rows
    assert list(rows[0]) == ["account_id", "handle", "online", "auto_accept"]
    pinned = x.contacts()["fields"]["contact." + y.account_id]
    assert (pinned["value"]["level"], pinned["writer"]) == ("friend", x.device_id)
    assert base64.b64decode(pinned["value"]["pubkey"]) == raw_pub(y.account_key)
    x.wait_event("onFriendsChanged")
    assert x.ok("friends_snapshot") == rows

    # Y's devices show to X once Y's access list for X names them.
    assert x.ok("list_friend_devices", {"accountId": y.account_id}) == []
    assert y.ok("set_friend_device_acl", {"accountId": x.account_id, "deviceIds": [y.device_id]}) is None
    assert y.contacts()["fields"]["contact." + x.account_id]["value"]["device_acl"] == [y.device_id]
    assert y.ok("get_friend_device_acl", {"accountId": x.account_id}) == [y.device_id]
    devices = x.ok("list_friend_devices", {"accountId": y.account_id})
    assert devices == [{"device_id": y.device_id, "device_name": "desk", "device_type": "desktop"}], devices

    # The auto-accept switch writes a new revision each time, even unchanged.
    for _ in range(2):
        assert x.ok("set_friend_auto_accept", {"accountId": y.account_id, "autoAccept": True}) is None
    switched = x.contacts()["fields"]["contact." + y.account_id]
    assert switched["value"]["auto_accept"] is True and switched["rev"] == pinned["rev"] + 2


def test_a_request_by_upper_case_id_makes_no_directory_query(friends):
    server, x, y = friends
    mark = len(server.requests())
    assert make_friends(server, x, y, "@" + y.account_id.upper()) == y.account_id
    assert not [p for p in paths(server, mark) if p[1].startswith("/api/v1/directory")]
    sent = [json.loads(e["body"]["text"]) for e in server.calls(mark) if e["path"] == "/api/v1/friends/request"]
    assert [b["to_account"] for b in sent] == [y.account_id]


def test_a_served_key_of_another_account_is_refused_and_nothing_is_written(friends):
    server, x, y = friends
    x.ok("send_friend_request", {"handleOrUsername": y.account_id})
    other = ed25519.Ed25519PrivateKey.generate()
    other_id = hashlib.sha256(raw_pub(other)).hexdigest()
    server.control("fault", fault={"kind": "answer", "path": "/api/v1/friends/%s/keys" % x.account_id, "body": {
        "account_pubkey": base64.b64encode(raw_pub(other)).decode(), "roster_version": 1, "devices": [],
        "revocations": [], "x25519_fields": []}})
    before = (y.data / "contacts.json").read_bytes() if (y.data / "contacts.json").exists() else None
    error = y.err("respond_friend_request", {"accountId": x.account_id, "accept": True})
    assert (error["code"], error["message"], error["errorCode"]) == (
        "CertInvalid", "account id %s does not match served pubkey (got %s)"
        % (x.account_id, other_id), "E-1701"), error
    after = (y.data / "contacts.json").read_bytes() if (y.data / "contacts.json").exists() else None
    assert after == before
    assert not y.events("onFriendsChanged")


def test_blocks_stay_blocks_and_unfriending_leaves_a_tombstone(friends):
    server, x, y = friends
    make_friends(server, x, y, y.account_id)
    x.ok("list_friends")
    assert y.ok("block_user", {"accountId": x.account_id}) is None
    blocked = y.contacts()["fields"]["contact." + x.account_id]
    assert blocked["value"]["level"] == "blocked" and blocked["rev"] == 2

    # The server's listing names X again (a stale answer): Y keeps its block.
    server.control("fault", fault={"kind": "answer", "path": "/api/v1/friends",
                                   "body": {"friends": [{"account": x.account_id, "username": "x"}]}})
    rows = y.ok("list_friends")
    assert rows == [{"account_id": x.account_id, "handle": "x", "online": False, "auto_accept": False}], rows
    assert y.contacts()["fields"]["contact." + x.account_id]["value"]["level"] == "blocked"
    assert y.ok("friends_snapshot") == []

    # Unblocking a block that carries a key leaves a tombstone with it.
    assert y.ok("unblock_user", {"accountId": x.account_id}) is None
    gone = y.contacts()["fields"]["contact." + x.account_id]
    assert (gone["value"]["level"], gone["value"]["handle"], gone["rev"]) == ("removed", "", 3)
    assert gone["value"]["pubkey"] == blocked["value"]["pubkey"]

    # X's refresh no longer sees Y listed: its only friend is kept (G1).
    assert [r["account_id"] for r in x.ok("list_friends")] == [y.account_id]
    # Its own unfriend goes to the server and leaves a tombstone.
    error = x.err("unfriend", {"accountId": y.account_id})
    assert error["errorCode"] == "E-5C09", error
    assert x.contacts()["fields"]["contact." + y.account_id]["value"]["level"] == "friend"


def test_ids_that_cannot_be_path_segments_never_reach_the_server(friends):
    server, x, y = friends
    for bad in ("../../accounts", "a/b", "a?b", "", "a%2f"):
        mark = len(server.requests())
        for cmd in ("unfriend", "unblock_user", "get_friend_device_acl"):
            error = x.err(cmd, {"accountId": bad})
            assert (error["code"], error["errorCode"]) == ("InvalidArgument", "E-5602"), (cmd, bad, error)
        assert paths(server, mark) == [], (bad, paths(server, mark))

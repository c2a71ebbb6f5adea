"""Friend and group sends through the mailbox with the page's commands:
one pn-headless per account in one namespace, the test server on loopback,
friends made by a request and its acceptance, the group made by its owner.
The recipient lists the sends as batches (a friend batch under 32 hex, a
group batch keyed by the group), fetches them byte-identical and declines
one; a member who is no friend of the sender is skipped with no upload.
With the groups re-read failing, a send goes on over a roster confirmed
60 s before and fails at 61 s (the sender's clock is driven by the test)."""

import hashlib
import os
import re
import time

import pytest

from friend_devices import Device, make_friends, paths
from headless import headless_path  # noqa: F401
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

segment = segment_fixture("pnms")


@pytest.fixture
def world(segment, pn_server, headless_path, tmp_path):
    segment.up({"a": "10.90.0.1"})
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
    message = error["message"]
    return message.split(": ", 1)[1] if message.startswith(("invalid argument: ", "internal error: ")) else message


def picked(dev, files):
    """The page's two lists for local files, as it builds them."""
    metas = [dev.ok("read_file_meta", {"localPath": str(p), "blockSize": 0}) for p in files]
    return metas, [{"fileId": m["fileId"], "path": str(p)} for m, p in zip(metas, files)]


def uploads(server, mark):
    return [p for p in paths(server, mark) if p == ("POST", "/api/v1/mailbox")]


def advance(dev, secs, n):
    dev.host.send({"id": "clock-%d" % n, "op": "clock", "advance_ms": secs * 1000})
    dev.host.reply("clock-%d" % n, timeout=60)


def test_friend_and_group_sends_arrive_as_batches(world, tmp_path):
    server, device = world
    x, y, z = device("xena", PN_HEADLESS_MANUAL_CLOCK="1"), device("yuri"), device("zoe")
    make_friends(server, x, y, y.account_id)
    make_friends(server, y, z, z.account_id)
    x.ok("list_friends")
    y.ok("list_friends")
    files = [tmp_path / "xena" / "a.txt", tmp_path / "xena" / "b.bin"]
    data = [os.urandom(5000), os.urandom(300_000)]
    for f, d in zip(files, data):
        f.write_bytes(d)
    metas, path_list = picked(x, files)

    # Refused before any upload: a device the friend never published, and
    # an account that is no friend.
    mark = len(server.requests())
    refused = x.err("send_to_friend_via_mailbox", {"accountId": y.account_id, "files": metas, "paths": path_list,
                                                   "targetDeviceId": "9" * 64})
    assert after_prefix(refused) == "friend %s: target device not available" % y.account_id, refused
    refused = x.err("send_to_friend_via_mailbox", {"accountId": z.account_id, "files": metas, "paths": path_list})
    assert after_prefix(refused) == "account %s is not a friend" % z.account_id, refused
    assert uploads(server, mark) == []

    assert x.ok("send_to_friend_via_mailbox", {"accountId": y.account_id, "files": metas, "paths": path_list,
                                               "targetDeviceId": None}) is None
    [batch] = y.ok("list_mailbox_batches")
    assert re.fullmatch("[0-9a-f]{32}", batch["batch_ref"]), batch
    assert (batch["from_account"], batch["batch_total"], batch["pending_consent"], batch["group_id"]) == (
        x.account_id, 2, True, None)
    assert [i["from_account"] for i in batch["items"]] == [x.account_id] * 2
    for item, want in zip(batch["items"], data):
        got = y.ok("fetch_mailbox_item", {"itemId": item["item_id"]})
        assert (got["group_id"], got["group_name"]) == (None, None)
        with open(got["saved_path"], "rb") as f:
            assert hashlib.sha256(f.read()).digest() == hashlib.sha256(want).digest()
    assert y.ok("list_mailbox_batches") == []

    # Y's group of X and Z: X reaches Y through the mailbox and skips Z, no friend of X's.
    gid = y.ok("create_group", {"name": "trip", "memberAccountIds": [x.account_id, z.account_id]})
    # X knows only the groups its store holds: an unknown one asks no server.
    mark = len(server.requests())
    unknown = x.err("send_to_group", {"groupId": gid, "files": metas[:1], "paths": path_list[:1]})
    assert (after_prefix(unknown), unknown["errorCode"]) == ("group %s not found" % gid, "E-1001"), unknown
    assert paths(server, mark) == []
    assert [g["group_id"] for g in x.ok("refresh_groups")] == [gid]
    mark = len(server.requests())
    sent = x.ok("send_to_group", {"groupId": gid, "files": metas[:1], "paths": path_list[:1]})
    assert sent["group_id"] == gid
    [to_y, to_z] = sent["outcomes"]
    assert (to_y["account_id"], to_y["lane"]) == (y.account_id, "mailbox"), sent
    assert re.fullmatch("g:%s:[0-9a-f]{16}" % gid, to_y["detail"]), sent
    assert to_z == {"account_id": z.account_id, "lane": "skipped", "detail": "not a friend"}
    assert len(uploads(server, mark)) == 1
    assert ("GET", "/api/v1/groups") in paths(server, mark)
    [batch] = y.ok("list_mailbox_batches")
    assert (batch["batch_ref"], batch["group_id"], batch["batch_total"], batch["pending_consent"]) == (
        to_y["detail"], gid, 1, True)
    got = y.ok("fetch_mailbox_item", {"itemId": batch["items"][0]["item_id"]})
    assert (got["group_id"], got["group_name"]) == (gid, "trip")
    with open(got["saved_path"], "rb") as f:
        assert f.read() == data[0]
    assert z.ok("list_mailbox_batches") == []

    # The re-read refused: a roster confirmed 60 s before still serves ...
    refusal = {"kind": "answer", "status": 400, "path": "/api/v1/groups",
               "body": {"error": {"code": "bad_request", "msg": "groups unavailable"}}}
    server.control("fault", fault=refusal)
    advance(x, 60, 1)
    sent = x.ok("send_to_group", {"groupId": gid, "files": metas[1:], "paths": path_list[1:]})
    assert [o["lane"] for o in sent["outcomes"]] == ["mailbox", "skipped"], sent
    warned = [line for line in x.host.stderr
              if "group roster re-read failed — fanning out over the last confirmed roster" in line]
    assert len(warned) == 1 and "age_secs=60" in warned[0], warned
    # ... one confirmed 61 s before does not, and nobody is served.
    server.control("fault", fault=refusal)
    advance(x, 1, 2)
    mark = len(server.requests())
    failed = x.err("send_to_group", {"groupId": gid, "files": metas[1:], "paths": path_list[1:]})
    assert "groups unavailable" in failed["message"] or "bad_request" in failed["message"], failed
    assert uploads(server, mark) == []

    # Y declines the second group send unopened.
    [batch] = y.ok("list_mailbox_batches")
    assert batch["batch_ref"] == sent["outcomes"][0]["detail"]
    assert y.ok("decline_mailbox_batch", {"itemIds": [i["item_id"] for i in batch["items"]]}) is None
    assert y.ok("list_mailbox_batches") == []


def test_an_offers_files_fall_back_on_the_mailbox(world, tmp_path):
    server, device = world
    x, y = device("xena"), device("yuri")
    make_friends(server, x, y, y.account_id)
    x.ok("list_friends")
    assert x.ok("register_transfer_offer_listener") is None
    src = tmp_path / "xena" / "offered.bin"
    data = os.urandom(70_000)
    src.write_bytes(data)
    metas, path_list = picked(x, [src])
    for offer_id in ("", "of-404"):
        refused = x.err("send_offer_files_via_mailbox", {"offerId": offer_id})
        assert after_prefix(refused) == "no pending send for offer %s" % offer_id, refused

    # An offer to one of Y's devices, as the page picks it, never answered:
    # its files go to Y's mailbox towards that device.
    assert y.ok("set_friend_device_acl", {"accountId": x.account_id, "deviceIds": [y.device_id]}) is None
    assert y.device_id in [d["device_id"] for d in x.ok("list_friend_devices", {"accountId": y.account_id})]
    offer = x.ok("create_transfer_offer_to_device", {"toAccount": y.account_id, "files": metas, "paths": path_list,
                                                     "targetDeviceId": y.device_id})
    mark = len(server.requests())
    assert x.ok("send_offer_files_via_mailbox", {"offerId": offer}) is None
    [made] = [e for e in server.calls(mark) if (e["method"], e["path"]) == ("POST", "/api/v1/mailbox")]
    assert '"to_device":"%s"' % y.device_id in made["body"]["text"], made["body"]
    [batch] = y.ok("list_mailbox_batches")
    assert (batch["from_account"], batch["batch_total"], batch["pending_consent"]) == (x.account_id, 1, True)
    got = y.ok("fetch_mailbox_item", {"itemId": batch["items"][0]["item_id"]})
    assert got["filename"] == "offered.bin"
    with open(got["saved_path"], "rb") as f:
        assert f.read() == data


def test_a_group_member_online_gets_an_offer_and_one_offline_the_mailbox(world, tmp_path):
    server, device = world
    x, y, w = device("xena"), device("yuri"), device("wanda")
    make_friends(server, x, y, y.account_id)
    make_friends(server, x, w, w.account_id)
    x.ok("list_friends")
    # The server's heartbeat answer says Y is online; W stays offline.
    server.control("ping_script", answers=[{"friend_presence": [{"account": y.account_id, "online": True}]}])
    assert x.ok("start_presence_heartbeat") is None
    assert x.ok("set_signal_server", {"url": "ws://127.0.0.1:%d/ws" % server.port}) is None
    end = time.monotonic() + 60
    while not any(r["account_id"] == y.account_id and r["online"] for r in x.ok("friends_snapshot")):
        assert time.monotonic() < end, x.ok("friends_snapshot")
        time.sleep(0.5)
    gid = x.ok("create_group", {"name": "pair", "memberAccountIds": [y.account_id, w.account_id]})
    src = tmp_path / "xena" / "g.bin"
    src.write_bytes(os.urandom(9000))
    metas, path_list = picked(x, [src])
    sent = x.ok("send_to_group", {"groupId": gid, "files": metas, "paths": path_list})
    [to_y, to_w] = sent["outcomes"]
    assert (to_y["account_id"], to_y["lane"]) == (y.account_id, "live"), to_y["detail"]
    assert to_y["detail"] and not to_y["detail"].startswith("g:"), sent
    assert (to_w["account_id"], to_w["lane"]) == (w.account_id, "mailbox"), sent
    assert re.fullmatch("g:%s:[0-9a-f]{16}" % gid, to_w["detail"]), sent
    [batch] = w.ok("list_mailbox_batches")
    assert batch["group_id"] == gid

"""A mailbox upload through what a user's network and computer do to it:
two devices of one account (the second joined by recovery) driven by the
page's commands, the test server behind a proxy (hostile_proxy.py) that can
stop answering. The sender's pending quota holds two of these files: no
dead item may eat it. A 10 s outage in the middle of an upload is waited
out and the item arrives whole; a sender killed (kill -9) in the middle of
one takes it up again at its next start, the item arrives whole and the
history says so; a third send still finds room."""

import hashlib
import os
import time

from headless import headless_path  # noqa: F401 (fixture)
from mailbox_world import own_pair, wait_until, world_fixture
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

segment = segment_fixture("pnmr")
world = world_fixture("10.94.0.1")
SIZE = 6 * 1024 * 1024  # 24 data blocks of 256 KiB


def puts(server, item):
    return [e["path"].rsplit("/", 1)[1] for e in server.requests()
            if e.get("method") == "POST" and e.get("path", "").startswith("/api/v1/mailbox/%s/blocks/" % item)]


def items(server):
    return {i["item_id"]: i for i in server.control("mailbox_items")["items"]}


def arrives_whole(b, item, data):
    got = b.ok("fetch_mailbox_item", {"itemId": item})
    with open(got["saved_path"], "rb") as f:
        assert hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest()


def test_an_outage_and_a_killed_sender_lose_nothing(world, tmp_path):
    server, proxy, host = world
    a, b = own_pair(server, proxy, host)
    server.control("mailbox_quota", bytes=int(SIZE * 2.5))
    data = [os.urandom(SIZE) for _ in range(3)]
    files = []
    for n, d in enumerate(data):
        files.append(tmp_path / ("file%d.bin" % n))
        files[-1].write_bytes(d)

    # A 10 s outage from block 5 on: the send waits it out and answers once
    # the item is whole on the server.
    proxy.control("outage", secs=10, mode="close", on_path="/api/v1/mailbox/mb-1/blocks/5")
    began = time.monotonic()
    reply = a.host.call("send_via_mailbox", {"recipientDeviceId": b.device_id, "filePath": str(files[0])}, 180)
    assert reply["ok"] is True, reply
    assert reply["value"] == "mb-1"
    assert time.monotonic() - began >= 10
    assert proxy.control("seen")["refused_in_outage"] > 0
    assert items(server)["mb-1"]["finalized"] is True
    arrives_whole(b, "mb-1", data[0])

    # Killed in the middle of the next upload: after the restart it is taken
    # up from where the journal knew it acknowledged, without a second item.
    proxy.control("stall", path="/api/v1/mailbox/mb-2/blocks/20")
    a.host.invoke("send_via_mailbox", {"recipientDeviceId": b.device_id, "filePath": str(files[1])})
    wait_until(lambda: proxy.control("seen")["stalled"], "the second upload never reached block 20")
    a.kill()
    assert items(server)["mb-2"]["finalized"] is False
    assert b.ok("list_mailbox") == []
    proxy.control("unstall", path="/api/v1/mailbox/mb-2/blocks/20")
    mark = len(puts(server, "mb-2"))
    a.launch(proxy.url)
    wait_until(lambda: items(server).get("mb-2", {}).get("finalized") is True, "the upload was never taken up again",
               timeout=120)
    again = puts(server, "mb-2")[mark:]
    # The journal's last word: 16 blocks acknowledged. Two puts are on their
    # way at once, so the server may log the 17th before the 16th.
    assert again and min(int(k) for k in again) == 16 and "16" in again[:2], again
    assert set(items(server)) == {"mb-2"}
    arrives_whole(b, "mb-2", data[1])
    # Its final word, in the history of the device that sent it.
    wait_until(lambda: any(r["id"] == "mb-2" and r["status"] == "completed" for r in a.ok("list_transfer_history")),
               "no final word in the sender's history")
    journal = a.data / "mailbox_uploads"
    assert not journal.exists() or list(journal.iterdir()) == []

    # No dead item holds the quota: a third send of the same size goes.
    reply = a.host.call("send_via_mailbox", {"recipientDeviceId": b.device_id, "filePath": str(files[2])}, 180)
    assert reply["ok"] is True, reply
    item = reply["value"]
    arrives_whole(b, item, data[2])


def test_an_own_offer_is_never_mailed_to_the_device_it_is_made_on(world, tmp_path):
    server, proxy, host = world
    a, b = own_pair(server, proxy, host)
    src = tmp_path / "offered.bin"
    src.write_bytes(os.urandom(5000))
    meta = a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})
    paths = [{"fileId": meta["fileId"], "path": str(src)}]
    offer = a.ok("create_transfer_offer_to_device", {"toAccount": a.account_id, "files": [meta], "paths": paths,
                                                     "targetDeviceId": a.device_id})
    mark = len(server.requests())
    refused = a.err("send_offer_files_via_mailbox", {"offerId": offer})
    assert refused["message"].endswith("same-account offer target %s is not a roster device" % a.device_id), refused
    assert not [e for e in server.requests()[mark:] if e.get("path") == "/api/v1/mailbox"]

    # An account of one device has nobody else to mail its own offer to.
    lone = host("lone")
    lone.start(server, "lone", url=proxy.url)
    src2 = tmp_path / "lone.bin"
    src2.write_bytes(os.urandom(100))
    meta = lone.ok("read_file_meta", {"localPath": str(src2), "blockSize": 0})
    offer = lone.ok("create_transfer_offer", {"toAccount": lone.account_id, "files": [meta],
                                              "paths": [{"fileId": meta["fileId"], "path": str(src2)}]})
    refused = lone.err("send_offer_files_via_mailbox", {"offerId": offer})
    assert refused["message"].endswith("same-account offer has no other roster device to send to"), refused
    # To B, another device of A's account as A's roster shows it, the files go.
    assert b.device_id in [d["deviceId"] for d in a.ok("get_server_roster")]
    meta = a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})
    paths = [{"fileId": meta["fileId"], "path": str(src)}]
    offer = a.ok("create_transfer_offer_to_device", {"toAccount": a.account_id, "files": [meta], "paths": paths,
                                                     "targetDeviceId": b.device_id})
    assert a.ok("send_offer_files_via_mailbox", {"offerId": offer}) is None
    [row] = b.ok("list_mailbox")
    got = b.ok("fetch_mailbox_item", {"itemId": row["item_id"]})
    with open(got["saved_path"], "rb") as f:
        assert f.read() == src.read_bytes()

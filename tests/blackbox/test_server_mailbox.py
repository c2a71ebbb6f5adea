"""The mailbox through two accounts' self-healing clients and the test
server: an item is filled at its declared block sizes, stays hidden and
unreadable until finalized, is finalized once, read by the first recipient
device that takes it and by no other, completed, and past its time to live
on the server's clock it has expired."""

import base64
import time

from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from server_session import registered_device

SENDER, RECIPIENT = bytes(range(32)), bytes(range(1, 33))
BLOCKS = [b"abcd", b"efgh", b"ij"]


def b64(raw):
    return base64.b64encode(raw).decode()


def test_a_mailbox_item_goes_from_its_sender_to_one_recipient_device(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    server.control("clock", unix_s=int(time.time()))
    a, ia = registered_device(pnctl_json, tmp_path, server, "ann", SENDER)
    b, ib = registered_device(pnctl_json, tmp_path, server, "bob", RECIPIENT)
    b2, ib2 = registered_device(pnctl_json, tmp_path, server, "bob2", RECIPIENT)
    try:
        made = a.step(op="mailbox_create", to_account=ib["account_id"], to_device=ib["device_id"], size_bytes=10,
                      block_size=4, block_count=3, file_hash="f" * 64, ttl_seconds=60)
        assert made["ok"], made
        item = made["item_id"]
        assert a.step(op="mailbox_put_block", item_id=item, block=0, bytes_b64=b64(b"abc")) == {
            "ok": False, "error": "server error 400 (block_size_mismatch): block 0 holds 4 bytes"}
        assert a.step(op="mailbox_put_block", item_id=item, block=3, bytes_b64=b64(b"ab"))["error"].startswith(
            "server error 400 (block_out_of_range)")
        for n, raw in enumerate(BLOCKS[:2]):
            assert a.step(op="mailbox_put_block", item_id=item, block=n, bytes_b64=b64(raw)) == {"ok": True}
        # Not ready: the recipient neither lists nor reads it, and it cannot be finalized.
        assert a.step(op="mailbox_finalize", item_id=item)["error"].startswith("mailbox item not ready")
        assert b.step(op="mailbox_list") == {"ok": True, "items": []}
        assert b.step(op="mailbox_get_block", item_id=item, block=0)["error"].startswith("mailbox item not ready")
        assert a.step(op="mailbox_put_block", item_id=item, block=2, bytes_b64=b64(BLOCKS[2])) == {"ok": True}
        assert a.step(op="mailbox_finalize", item_id=item) == {"ok": True}
        assert a.step(op="mailbox_finalize", item_id=item) == {
            "ok": False, "error": "server error 409 (already_finalized): the item is finalized"}

        [listed] = b.step(op="mailbox_list")["items"]
        assert listed == {"item_id": item, "from_account": ia["account_id"], "size_bytes": 10, "block_size": 4,
                          "block_count": 3}
        got = [base64.b64decode(b.step(op="mailbox_get_block", item_id=item, block=n)["bytes_b64"]) for n in range(3)]
        assert got == BLOCKS
        # The other device of the recipient's account finds it taken.
        assert b2.step(op="mailbox_list") == {"ok": True, "items": []}
        assert b2.step(op="mailbox_get_block", item_id=item, block=0)["error"].startswith("mailbox item claimed")
        assert b2.step(op="mailbox_complete", item_id=item, block_count=3)["error"].startswith("mailbox item not found")
        assert b.step(op="mailbox_complete", item_id=item, block_count=3) == {"ok": True}
        assert b.step(op="mailbox_get_block", item_id=item, block=0)["error"].startswith("mailbox item not found")

        # A second item outlives its 60 s on the server's clock by one second.
        made = a.step(op="mailbox_create", to_account=ib["account_id"], to_device=ib["device_id"], size_bytes=2,
                      block_size=4, block_count=1, file_hash="e" * 64, ttl_seconds=60)
        assert a.step(op="mailbox_put_block", item_id=made["item_id"], block=0, bytes_b64=b64(b"zz")) == {"ok": True}
        assert a.step(op="mailbox_finalize", item_id=made["item_id"]) == {"ok": True}
        server.control("clock", unix_s=made["expires_at"] + 1)
        assert b.step(op="mailbox_list") == {"ok": True, "items": []}
        assert b.step(op="mailbox_get_block", item_id=made["item_id"], block=0)["error"].startswith(
            "mailbox item expired")
        for e in server.requests():
            if e["path"].startswith("/api/v1/mailbox") and e["status"] < 500:
                assert e["verdict"] == "ok", e
        [upload] = [e for e in server.requests() if e["path"].endswith("/blocks/2") and e["method"] == "POST"]
        assert dict(upload["headers"])["Content-Type"] == "application/octet-stream"
    finally:
        for s in (a, b, b2):
            s.close()

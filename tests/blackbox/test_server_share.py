"""A share link through the self-healing client and the test server: each
blob is streamed in pieces under its declared length, a blob of the wrong
length is refused by the server and a stream that ends short never
completes its request, the share completes once when every blob is there,
and blob uploads still go out while the device reads offline."""

import base64
import json

from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from server_session import registered_device


def b64(raw):
    return base64.b64encode(raw).decode()


def test_a_share_is_streamed_blob_by_blob_and_completed_once(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    a, _ = registered_device(pnctl_json, tmp_path, server, "ann", bytes(range(32)))
    try:
        made = a.step(op="create_share", blob_sizes=[9, 0])
        assert made["ok"] and made["share_id"], made
        share = made["share_id"]
        assert a.step(op="put_share_blob", share_id=share, index=2, bytes_b64=b64(b"x"))["error"].startswith(
            "server error 400 (blob_out_of_range)")
        assert a.step(op="put_share_blob", share_id=share, index=0, bytes_b64=b64(b"too short")[:8]) == {
            "ok": False, "error": "server error 400 (blob_size_mismatch): blob 0 holds 9 bytes"}
        # Declared 9, the stream gives 4: the client cuts the request off.
        short = a.step(op="put_share_blob", share_id=share, index=0, bytes_b64=b64(b"abcd"), length=9)
        assert not short["ok"] and "body stream ended at 4 of 9 bytes" in short["error"], short
        assert a.step(op="complete_share", share_id=share)["error"].startswith("server error 409 (share_not_ready)")

        # Offline the blob still goes out; the complete does not.
        a.step(op="net_cost", reading=3)
        assert a.step(op="put_share_blob", share_id=share, index=0, bytes_b64=b64(b"123456789"), piece=2) == {
            "ok": True}
        assert "offline" in a.step(op="complete_share", share_id=share)["error"]
        a.step(op="net_cost", reading=0)
        assert a.step(op="put_share_blob", share_id=share, index=1, bytes_b64="") == {"ok": True}
        assert a.step(op="complete_share", share_id=share) == {"ok": True}
        assert a.step(op="complete_share", share_id=share)["error"].startswith("server error 409 (already_finalized)")

        [blob] = [e for e in server.requests() if e["path"].endswith("/blob/0") and e["status"] == 204]
        assert blob["body"] == {"text": "123456789"}
        heads = dict(blob["headers"])
        assert (heads["Content-Length"], heads["Content-Type"]) == ("9", "application/octet-stream")
        assert blob["verdict"] == "ok"
        [done] = [e for e in server.requests() if e["path"].endswith("/complete") and e["status"] == 204]
        assert sorted(json.loads(done["body"]["text"])) == ["device_id", "sig", "ts"]
        assert a.step(op="delete_share", share_id=share) == {"ok": True}
        assert a.step(op="delete_share", share_id=share)["error"].startswith("not found")
    finally:
        a.close()

"""Transfer offers through two devices' self-healing clients and the test
server: the sender's signed offer reaches the recipient's presence ping, the
answer reaches the sender's status poll, and only the sender may cancel."""

import base64

from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from server_session import registered_device as device


def test_an_offer_goes_round_and_only_its_sender_cancels_it(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    a, ia = device(pnctl_json, tmp_path, server, "ann", bytes(range(32)))
    b, ib = device(pnctl_json, tmp_path, server, "bob", bytes(range(1, 33)))
    try:
        sealed = base64.b64encode(b"sealed offer").decode()
        made = a.step(op="create_offer", to_account=ib["account_id"], total_size=4096, sealed_payload=sealed)
        assert made["ok"] and made["status"] == "pending", made
        second = a.step(op="create_offer", to_account=ib["account_id"], total_size=1, sealed_payload=sealed)
        third = a.step(op="create_offer", to_account=ib["account_id"], total_size=2, sealed_payload=sealed)

        ping = b.step(op="ping")
        assert ping["ok"], ping
        assert [o["offer_id"] for o in ping["pending_offers"]] == [made["offer_id"], second["offer_id"],
                                                                   third["offer_id"]]
        first = ping["pending_offers"][0]
        assert (first["from_account"], first["total_size"], first["sealed_payload_len"], first["routing"]) == (
            ia["account_id"], 4096, len(b"sealed offer"), {})

        assert b.step(op="respond_offer", offer_id=made["offer_id"], accept=True) == {"ok": True}
        assert b.step(op="respond_offer", offer_id=second["offer_id"], accept=False) == {"ok": True}
        assert a.step(op="offer_status", offer_id=made["offer_id"]) == {
            "ok": True, "status": "accepted", "responder_device": ib["device_id"]}
        assert a.step(op="offer_status", offer_id=second["offer_id"])["status"] == "declined"
        assert [o["offer_id"] for o in b.step(op="ping")["pending_offers"]] == [third["offer_id"]]

        refused = b.step(op="cancel_offer", offer_id=third["offer_id"])
        assert refused == {"ok": False, "error": "offer not found: no such offer"}, refused
        assert a.step(op="cancel_offer", offer_id=third["offer_id"]) == {"ok": True}
        assert b.step(op="ping")["pending_offers"] == []
        # An offer id that would leave its path segment is refused unsent.
        before = len(server.requests())
        assert a.step(op="offer_status", offer_id="../x") == {"ok": False, "error": "bad request: invalid path segment"}
        assert len(server.requests()) == before
        for e in server.requests():
            if e["path"].startswith("/api/v1/transfer") or e["path"] == "/api/v1/presence/ping":
                assert e["verdict"] == "ok", e
    finally:
        a.close()
        b.close()

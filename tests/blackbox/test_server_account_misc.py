"""Push, usage, recovery, the directory and the TURN credential through the
self-healing client and the test server: codes per handle and purpose,
handles verified, made primary and removed under the account key, a
handle resolved by a signed device, escrow versions that only grow, the
escrow fetched back with a recovery code (and, offline, the code request
and the fetch still go out while the upload does not), and the account
deleted with its receipt."""

import time

from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from server_session import registered_device

OFFLINE = "server transport error: offline: this device reports no route to the internet"


def code(server, handle, purpose):
    return server.control("sent_code", handle=handle, purpose=purpose)["code"]


def test_handles_recovery_push_usage_and_deletion(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    a, ia = registered_device(pnctl_json, tmp_path, server, "ann", bytes(range(32)))
    aid = ia["account_id"]
    try:
        # Two handles verified; the first is primary.
        for h in ("ann@example.org", "ann@work.example"):
            assert a.step(op="request_handle_otp", handle=h) == {"ok": True}
        wrong = "%06d" % ((int(code(server, "ann@example.org", "verify")) + 1) % 1_000_000)
        assert a.step(op="verify_handle_otp", handle="ann@example.org", code=wrong) == {
            "ok": False, "error": "otp bad code: the code did not match"}
        assert a.step(op="verify_handle_otp", handle="ann@nowhere.example", code=wrong) == {
            "ok": False, "error": "otp expired: no active code for this handle"}
        for h in ("ann@example.org", "ann@work.example"):
            assert a.step(op="verify_handle_otp", handle=h, code=code(server, h, "verify")) == {"ok": True}
        assert a.step(op="resolve_handle", handle="ann@work.example") == {"ok": True, "account_id": aid}
        assert a.step(op="resolve_handle", handle="no one@example.org")["error"].startswith("handle not verified")

        # The primary moves with the code sent to the current primary.
        assert a.step(op="request_change_primary_otp", handle="ann@example.org") == {"ok": True}
        assert a.step(op="set_primary_handle", handle="ann@work.example",
                      code=code(server, "ann@example.org", "change_primary")) == {"ok": True}
        assert a.step(op="request_remove_handle_otp", handle="ann@example.org") == {"ok": True}
        assert a.step(op="remove_handle", handle="ann@example.org",
                      code=code(server, "ann@example.org", "remove_handle")) == {"ok": True}
        assert a.step(op="remove_handle", handle="ann@work.example", code="1")["error"].startswith(
            "server error 409 (last_verified_email)")

        # Escrow versions only grow; a recovery code fetches it back.
        assert a.step(op="put_recovery_escrow", blob_version=2) == {"ok": True}
        stale = a.step(op="put_recovery_escrow", blob_version=2)
        assert "recovery escrow stale version: version 2 is stored" in stale["error"], stale
        assert a.step(op="put_recovery_escrow", blob_version=3) == {"ok": True}
        a.step(op="net_cost", reading=3)
        assert "offline: this device reports no route to the internet" in a.step(
            op="put_recovery_escrow", blob_version=4)["error"]
        assert a.step(op="account_usage") == {"ok": False, "error": OFFLINE}
        assert a.step(op="request_recovery_otp", handle="ann@work.example") == {"ok": True}
        assert a.step(op="fetch_recovery_escrow", handle="ann@work.example", code="x")["error"].startswith(
            "recovery escrow not found")
        a.step(op="net_cost", reading=0)
        assert a.step(op="request_recovery_otp", handle="ann@work.example") == {"ok": True}
        fetched = a.step(op="fetch_recovery_escrow", handle="ann@work.example",
                         code=code(server, "ann@work.example", "recovery"))
        assert fetched == {"ok": True, "blob_version": 3, "opens_to_account_seed": True}, fetched
        [req] = [e for e in server.requests() if e["path"] == "/api/v1/otp/request"][-1:]
        assert req["body"] == {"text": '{"handle":"ann@work.example","purpose":"recovery"}'}
        assert not any(k.startswith("X-") for k, _ in req["headers"])

        # Push registrations and wake-ups; this month's usage.
        assert a.step(op="register_push", endpoint="https://push.example/1") == {"ok": True}
        assert a.step(op="push_wake", kind="offer") == {"ok": True}
        assert a.step(op="unregister_push", endpoint="https://push.example/1") == {"ok": True}
        usage = a.step(op="account_usage")
        assert usage == {"ok": True, "account_id": aid, "plan_id": "free", "month": time.strftime("%Y-%m", time.gmtime()),
                         "lanes": [{"lane": "mailbox", "used_bytes": 0, "limit_bytes": 1 << 30, "metered": True},
                                   {"lane": "share", "used_bytes": 0, "limit_bytes": 1 << 30, "metered": True}]}, usage

        server.control("turn_config", secret="turn-test-secret", uris=["turn:127.0.0.1:3478?transport=udp",
                                                                        "turns:127.0.0.1:5349"], ttl=600)
        turn = a.step(op="turn_credentials")
        # A REST-secret password: base64 of an HMAC-SHA1, 28 characters.
        assert (turn["ok"], turn["ttl_secs"], turn["mode"], turn["password_len"]) == (True, 600, "secret", 28), turn
        assert turn["uris"] == ["turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"]

        # Deletion: a code for the purpose, then the receipt.
        assert a.step(op="request_delete_account_otp", handle="ann@work.example") == {"ok": True}
        deleted = a.step(op="delete_account", code=code(server, "ann@work.example", "delete_account"))
        assert deleted["ok"] and deleted["tables_purged"] == ["devices", "handles", "roster"], deleted
        assert a.step(op="resolve_handle", handle="ann@work.example")["error"] == "device revoked: device revoked"
        for e in server.requests():
            if e["status"] < 300:
                assert e["verdict"] in ("ok", "unsigned"), e
    finally:
        a.close()


def test_registering_again_with_the_same_certificate_keeps_the_roster_version(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    a, _ = registered_device(pnctl_json, tmp_path, server, "ann", bytes(range(32)))
    try:
        first = a.step(op="register")
        assert first["ok"], first
        assert a.step(op="register") == first
        b, _ = registered_device(pnctl_json, tmp_path, server, "bob", bytes(range(1, 33)))
        try:
            assert b.step(op="register")["roster_version"] == first["roster_version"] + 1
        finally:
            b.close()
    finally:
        a.close()

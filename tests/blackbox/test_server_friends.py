"""Friends through two accounts' self-healing clients and the test server:
usernames claimed under the account key, a request listed with its
sender's name and accepted, the friend's keys with certificates that verify
under its account key and its published X25519 fields, the per-friend
device access list (which also says which of the owner's devices the
friend's key listing discloses), and a friend removed, blocked and
unblocked."""

from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from server_session import registered_device


def test_two_accounts_become_friends_and_part(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    a, ia = registered_device(pnctl_json, tmp_path, server, "ann", bytes(range(32)))
    b, ib = registered_device(pnctl_json, tmp_path, server, "bob", bytes(range(1, 33)))
    ann, bob = ia["account_id"], ib["account_id"]
    try:
        assert a.step(op="claim_username", username="ann") == {"ok": True}
        assert b.step(op="claim_username", username="ann") == {"ok": False, "error": "username taken: the name is taken"}
        assert b.step(op="claim_username", username="Bo")["error"].startswith("username invalid")
        assert a.step(op="get_friend_keys", account=bob)["error"] == "not found: no such friend"

        assert a.step(op="send_friend_request", to_account=bob) == {"ok": True}
        [req] = b.step(op="list_friend_requests")["requests"]
        assert (req["from_account"], req["from_handle"]) == (ann, "ann")
        assert b.step(op="respond_friend_request", from_account=ann, accept=True) == {"ok": True}
        assert b.step(op="list_friend_requests") == {"ok": True, "requests": []}
        assert a.step(op="list_friends") == {"ok": True, "friends": [{"account": bob, "username": ""}]}
        assert b.step(op="list_friends") == {"ok": True, "friends": [{"account": ann, "username": "ann"}]}

        server.control("set_fields", account_id=bob, fields=[
            {"field": "x25519." + ib["device_id"], "value": "a2V5", "revision": 1, "updated_at": 5,
             "writer": ib["device_id"]},
            {"field": "profile.name", "value": "c2VhbGVk", "revision": 1, "updated_at": 5, "writer": ib["device_id"]}])
        # Bob's devices show once Bob's own access list for Ann names them.
        hidden = a.step(op="get_friend_keys", account=bob)
        assert (hidden["devices"], hidden["x25519_fields"]) == (0, []), hidden
        assert b.step(op="put_friend_device_acl", account=ann, device_ids=[ib["device_id"]]) == {"ok": True}
        keys = a.step(op="get_friend_keys", account=bob)
        assert keys == {"ok": True, "roster_version": keys["roster_version"], "devices": 1, "verified": 1,
                        "revocations": 0, "x25519_fields": [{"field": "x25519." + ib["device_id"],
                                                             "writer": ib["device_id"]}]}, keys

        assert a.step(op="get_friend_device_acl", account=bob) == {"ok": True, "device_ids": []}
        assert a.step(op="put_friend_device_acl", account=bob, device_ids=[ib["device_id"]]) == {"ok": True}
        assert a.step(op="get_friend_device_acl", account=bob) == {"ok": True, "device_ids": [ib["device_id"]]}

        assert a.step(op="remove_friend", account=bob) == {"ok": True}
        assert a.step(op="remove_friend", account=bob) == {"ok": False, "error": "not found: no such friend"}
        assert b.step(op="block_account", account=ann) == {"ok": True}
        assert a.step(op="send_friend_request", to_account=bob)["error"] == "not found: no such account"
        assert b.step(op="unblock_account", account=ann) == {"ok": True}
        assert a.step(op="send_friend_request", to_account=bob) == {"ok": True}
        for e in server.requests():
            if e["path"].startswith(("/api/v1/friends", "/api/v1/blocks", "/api/v1/username")):
                assert e["verdict"] == "ok", e
    finally:
        a.close()
        b.close()

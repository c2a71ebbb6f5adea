"""Groups through two accounts' self-healing clients and the test server:
the owner creates, renames, fills and empties a group, a member sees it in
its list and may not change it, and an emptied-out member no longer sees it."""

from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from server_session import registered_device

NOT_OWNER = "server error 403 (not_group_owner): only the owner may change the group"


def test_a_group_is_kept_by_its_owner_alone(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    a, ia = registered_device(pnctl_json, tmp_path, server, "ann", bytes(range(32)))
    b, ib = registered_device(pnctl_json, tmp_path, server, "bob", bytes(range(1, 33)))
    try:
        made = a.step(op="create_group", name="Trip")
        assert made["ok"], made
        group = made["group"]
        assert (group["name"], group["owner"], group["members"]) == ("Trip", ia["account_id"], [ia["account_id"]])
        gid = group["group_id"]
        assert b.step(op="list_groups") == {"ok": True, "groups": []}

        assert a.step(op="add_group_member", group_id=gid, account=ib["account_id"]) == {"ok": True}
        assert a.step(op="update_group", group_id=gid, name="Trip 2") == {"ok": True}
        [seen] = b.step(op="list_groups")["groups"]
        assert (seen["group_id"], seen["name"], seen["members"]) == (gid, "Trip 2", [ia["account_id"], ib["account_id"]])

        assert b.step(op="update_group", group_id=gid, name="mine") == {"ok": False, "error": NOT_OWNER}
        assert b.step(op="delete_group", group_id=gid) == {"ok": False, "error": NOT_OWNER}
        assert a.step(op="remove_group_member", group_id=gid, account=ib["account_id"]) == {"ok": True}
        assert b.step(op="list_groups") == {"ok": True, "groups": []}
        assert a.step(op="delete_group", group_id=gid) == {"ok": True}
        assert a.step(op="list_groups") == {"ok": True, "groups": []}
        for e in server.requests():
            if e["path"].startswith("/api/v1/groups"):
                assert e["verdict"] == "ok", e
    finally:
        a.close()
        b.close()

"""The core session's self-healing account-server client against the test
server: a forgotten device registers again once and the call is repeated,
concurrent failures and a failure 10 s later (on the session's manual clock)
register no more, offline nothing is sent, and a revoked device parks its
link once and never registers again, not even after a restart."""


import time

import pytest

from identity_files import device_env
from server_session import Session
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

SEED = bytes(range(32))
OFFLINE = "server transport error: offline: this device reports no route to the internet"


@pytest.fixture
def device(pnctl_json, tmp_path, pn_server):
    env = device_env(tmp_path)
    data = tmp_path / "data"
    info = pnctl_json("identity-create", str(data), SEED.hex(), "laptop", "desktop", "--passphrase-only", env=env)
    server = pn_server()
    sessions = []

    def start():
        s = Session(data, env, server)
        sessions.append(s)
        return s

    yield server, info, start
    for s in sessions:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait(timeout=10)


def since(server, mark):
    return [(e["method"], e["path"].rsplit("/", 1)[-1], e["status"]) for e in server.requests()[mark:]]


def test_a_forgotten_device_registers_once_and_the_call_is_repeated(device):
    server, info, start = device
    s = start()
    assert s.step(op="register")["ok"]
    aid, did = info["account_id"], info["device_id"]
    roster = "/api/v1/accounts/%s/roster" % aid

    mark = len(server.requests())
    server.control("fault", fault={"kind": "forget_device", "path": roster})
    got = s.step(op="get_roster")
    assert got == {"ok": True, "version": 2, "devices": 1, "revocations": 0}, got
    assert since(server, mark) == [("GET", "roster", 401), ("POST", "accounts", 200), ("POST", "devices", 200),
                                   ("GET", "roster", 200)]
    first, repeat = server.requests()[mark], server.requests()[mark + 3]
    assert dict(first["headers"])["X-Timestamp"] == dict(repeat["headers"])["X-Timestamp"]
    assert repeat["verdict"] == "ok" and dict(repeat["headers"])["X-Device-ID"] == did

    # Two at once, 30 s on: one re-registration between them.
    s.step(op="advance", secs=30)
    mark = len(server.requests())
    server.control("fault", fault={"kind": "forget_device", "path": roster})
    both = s.step(op="parallel", steps=[{"op": "get_roster"}, {"op": "get_roster"}])
    assert any(r["ok"] for r in both), both
    assert [r for r in both if not r["ok"]] in ([], [{"ok": False, "error": "server authentication failed: unknown device"}])
    assert [e[1] for e in since(server, mark)].count("accounts") == 1

    # 10 s after that attempt the gate is still shut.
    s.step(op="advance", secs=10)
    mark = len(server.requests())
    server.control("fault", fault={"kind": "forget_device", "path": roster})
    assert s.step(op="get_roster") == {"ok": False, "error": "server authentication failed: unknown device"}
    assert since(server, mark) == [("GET", "roster", 401)]

    # Offline nothing goes out, the registration included.
    s.step(op="advance", secs=30)
    contact = s.step(op="link")["last_server_contact"]
    s.step(op="net_cost", reading=3)
    mark = len(server.requests())
    assert s.step(op="get_roster") == {"ok": False, "error": OFFLINE}
    registered = s.step(op="register")
    assert not registered["ok"] and "offline: this device reports no route to the internet" in registered["error"]
    assert since(server, mark) == []
    assert s.step(op="link")["last_server_contact"] == contact
    s.close()


def test_a_revoked_device_parks_once_and_never_registers_again(device):
    server, info, start = device
    s = start()
    assert s.step(op="register")["ok"]
    server.control("fault", fault={"kind": "revoke", "device_id": info["device_id"]})
    both = s.step(op="parallel", steps=[{"op": "get_roster"}, {"op": "get_roster"}])
    assert both == [{"ok": False, "error": "device revoked: device revoked"}] * 2
    link = s.step(op="link")
    assert (link["registered"], link["revoked"]) == (False, True)
    assert link["revoked_notices"] == [{"account_id": info["account_id"], "handle": ""}]
    s.close()

    mark = len(server.requests())
    again = start()
    registered = again.step(op="register")
    assert not registered["ok"], registered
    assert "device revoked: this device was removed from the account" in registered["error"], registered
    assert since(server, mark) == []
    again.close()


def test_a_sibling_revokes_a_device_and_the_revoked_one_parks(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    sessions = {}
    for name in ("a", "b"):
        home = tmp_path / name
        home.mkdir()
        env = device_env(home)
        info = pnctl_json("identity-create", str(home / "data"), SEED.hex(), name, "desktop", "--passphrase-only",
                          env=env)
        sessions[name] = (Session(home / "data", env, server), info)
    (a, ia), (b, ib) = sessions["a"], sessions["b"]
    try:
        assert a.step(op="register")["ok"] and b.step(op="register")["ok"]
        assert a.step(op="get_roster") == {"ok": True, "version": 2, "devices": 2, "revocations": 0}
        assert a.step(op="revoke_device", device_id=ib["device_id"]) == {"ok": True, "roster_version": 3}
        [entry] = [e for e in server.requests() if e["path"].endswith("/revoke")]
        assert (entry["verdict"], entry["status"]) == ("ok", 200)
        assert a.step(op="get_roster") == {"ok": True, "version": 3, "devices": 1, "revocations": 1}
        assert b.step(op="get_roster") == {"ok": False, "error": "device revoked: device revoked"}
        link = b.step(op="link")
        assert (link["registered"], link["revoked"], link["revoked_notices"]) == (
            False, True, [{"account_id": ia["account_id"], "handle": ""}])
        # A device id that would leave its path segment is refused unsent.
        before = len(server.requests())
        assert a.step(op="revoke_device", device_id="../x") == {"ok": False,
                                                                 "error": "bad request: invalid path segment"}
        assert len(server.requests()) == before
    finally:
        a.close()
        b.close()


def test_a_pull_refused_as_stale_carries_the_servers_time(device):
    server, info, start = device
    s = start()
    assert s.step(op="register")["ok"]
    server.control("set_fields", account_id=info["account_id"], fields=[
        {"field": "profile.x", "value": "c2VhbGVk", "revision": 3, "updated_at": 1, "writer": info["device_id"]}])
    assert s.step(op="get_sync_fields") == {"ok": True, "fields": [
        {"field": "profile.x", "revision": 3, "writer": info["device_id"]}]}
    # Signed over the pull's own five members, the path without the account.
    assert [e["verdict"] for e in server.requests() if e["path"].endswith("/fields")] == ["ok"]
    server.control("fault", fault={"kind": "clock_skew", "secs": 3600})
    got = s.step(op="get_sync_fields")
    assert not got["ok"] and got["error"].startswith("server clock skew"), got
    assert abs(got["server_epoch"] - (time.time() + 3600)) < 30, got
    s.close()

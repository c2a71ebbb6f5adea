"""The escrow writer the reveal and the rotation use, on the session's manual
clock against the test server: the first version is the clock's second, a
stored version ahead of the clock still moves one up, and a newer backup on
the server is left alone."""

import json
import time

from identity_files import device_env
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from server_session import Session

NEWER = ("internal error: recovery escrow not updated: the server holds a newer backup (version > {}) than this "
         "device has ever written — another device replaced it")


def puts(server):
    return [json.loads(e["body"]["text"])["blob_version"] for e in server.requests()
            if e["path"] == "/api/v1/recovery/escrow" and e["status"] == 204]


def test_update_escrow_versions_on_an_injected_clock(pnctl_json, tmp_path, pn_server):
    server = pn_server()
    env = device_env(tmp_path)
    data = tmp_path / "data"
    pnctl_json("identity-create", str(data), bytes(range(32)).hex(), "desk", "desktop", "--passphrase-only", env=env)
    start = int(time.time())
    s = Session(data, env, server, start_ms=start * 1000 + 400)
    try:
        assert s.step(op="register")["ok"]
        assert s.step(op="update_escrow", stored_version=0) == {"ok": True, "escrow_version": start}
        ahead = start + 1000
        assert s.step(op="update_escrow", stored_version=ahead) == {"ok": True, "escrow_version": ahead + 1}
        assert puts(server) == [start, ahead + 1]

        # Another device of the account wrote a newer backup.
        assert s.step(op="put_recovery_escrow", blob_version=start + 5000) == {"ok": True}
        refused = s.step(op="update_escrow", stored_version=ahead + 1)
        assert refused == {"ok": False, "error": NEWER.format(ahead + 2)}, refused
        assert puts(server) == [start, ahead + 1, start + 5000]
    finally:
        s.close()

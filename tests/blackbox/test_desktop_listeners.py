"""The listener registrations, the device list and the transfer history
listing through pn-headless, called the way the page calls them at boot."""

import json

from headless import Headless, headless, headless_env, headless_path  # noqa: F401

NOT_INITIALISED = {"code": "Internal", "message": "core not initialised (call new_core first)", "errorCode": None}


def ok(reply):
    assert reply["ok"] is True, reply
    return reply["value"]


def err(reply):
    assert reply["ok"] is False, reply
    return reply["error"]


def test_registrations_and_the_device_list_on_a_fresh_core(headless):
    for cmd in ("register_unified_listeners", "register_peer_phase_listener", "list_unified_devices"):
        assert err(headless.call(cmd)) == NOT_INITIALISED
    assert ok(headless.call("new_core")) is None
    # Registering twice replaces: both answer null, nothing is replayed on a
    # core with no transfer running.
    for _ in range(2):
        assert ok(headless.call("register_unified_listeners")) is None
        assert ok(headless.call("register_peer_phase_listener")) is None
    assert ok(headless.call("list_unified_devices")) == []
    assert headless.close() == 0


def test_the_history_a_receive_wrote_is_listed(headless, pnctl, tmp_path):
    """The file the receive path itself writes, not one made by hand."""
    demo = tmp_path / "demo"
    demo.mkdir()
    pnctl("recv-history-demo", str(demo))
    data = tmp_path / "home" / "pellun"
    data.mkdir(parents=True)
    (data / "transfer_history.json").write_bytes((demo / "transfer_history.json").read_bytes())
    written = json.loads((demo / "transfer_history.json").read_text())["records"]

    assert ok(headless.call("new_core")) is None
    every = ok(headless.call("list_transfer_history"))
    assert sorted(v["id"] for v in every) == sorted(r["id"] for r in written)
    starts = [v["started_at"] for v in every]
    assert starts == sorted(starts, reverse=True)
    forms = sorted((v["status"], v["declined_by"], v["cancelled_by"]) for v in every)
    assert forms == sorted([
        ("completed", None, None), ("failed", None, None), ("failed", None, None),
        ("cancelled", None, "peer"), ("cancelled", None, "local"),
        ("declined", "peer", None), ("declined", "local", None),
    ])
    saved = [f["saved_path"] for v in every for f in v["files"] if f["saved_path"]]
    assert str(demo / "downloads" / "photo (2).jpg") in saved
    assert headless.close() == 0
    assert [e["name"] for e in headless.events] == []


def history_record(rid, peer, started, ended, **extra):
    record = {
        "id": rid,
        "peer_device_id": peer,
        "direction": "recv",
        "files": [{"name": rid + ".bin", "size": 4, "bytes_done": 4, "saved_path": "/dl/" + rid + ".bin"}],
        "total_bytes": 4,
        "status": "completed",
        "started_at": started,
        "ended_at": ended,
    }
    record.update(extra)
    return record


def test_the_transfer_history_newest_first_and_by_peer(headless, tmp_path):
    peer_a, peer_b = "a" * 64, "b" * 64
    records = [
        history_record("t1", peer_a, 100, 200),
        history_record("t2", peer_b, 150, 200, direction="send", status={"declined": {"by": "peer"}},
                       path_class="lan-direct", failure_code=0x1801, files=[]),
        history_record("t3", peer_a, 300, 400, status={"cancelled": {"by": "local"}}, seen_at=401,
                       message_text="caf\u00e9 \"x\""),
        history_record("t4", peer_a, 100, 200),
    ]
    data = tmp_path / "home" / "pellun"
    data.mkdir(parents=True)
    (data / "transfer_history.json").write_text(json.dumps({"records": records}, ensure_ascii=False))

    assert err(headless.call("list_transfer_history")) == NOT_INITIALISED
    assert ok(headless.call("new_core")) is None
    every = ok(headless.call("list_transfer_history"))
    assert [v["id"] for v in every] == ["t3", "t2", "t1", "t4"]
    assert ok(headless.call("list_transfer_history", {"peer": None})) == every
    mine = ok(headless.call("list_transfer_history", {"peer": peer_a}))
    assert [v["id"] for v in mine] == ["t3", "t1", "t4"]
    assert ok(headless.call("list_transfer_history", {"peer": peer_a.upper()})) == []

    declined = every[1]
    assert list(declined) == [
        "id", "peer_device_id", "peer_account_id", "peer_display_name", "direction", "files", "total_bytes",
        "status", "started_at", "ended_at", "failure_reason", "path_class", "seen_at", "message_text",
        "declined_by", "cancelled_by", "failure_code",
    ]
    assert (declined["direction"], declined["status"], declined["declined_by"], declined["cancelled_by"]) == (
        "send", "declined", "peer", None)
    assert (declined["path_class"], declined["failure_code"], declined["files"]) == ("lan-direct", "E-1801", [])
    cancelled = every[0]
    assert (cancelled["status"], cancelled["cancelled_by"], cancelled["declined_by"]) == ("cancelled", "local", None)
    assert (cancelled["seen_at"], cancelled["message_text"], cancelled["failure_code"]) == (401, "caf\u00e9 \"x\"", None)
    assert every[2]["files"] == [{"name": "t1.bin", "size": 4, "bytes_done": 4, "saved_path": "/dl/t1.bin"}]
    assert err(headless.call("list_transfer_history", {"peer": 5})) == (
        "invalid args `peer` for command `list_transfer_history`: invalid type: integer `5`, expected a string"
    )
    assert headless.close() == 0

"""The Settings screens' commands through pn-headless: the retention window
and its file, the history cleared as the receive path wrote it, the
background marker, remove_device refusing this device before any server
call, and share links made, listed and revoked against the test server with
their progress events."""

import json
import os
import shutil
import sys
import time
import urllib.parse
from pathlib import Path

import pytest

from headless import Headless, headless, headless_env, headless_path  # noqa: F401 (fixtures)
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

HERE = Path(__file__).resolve().parent
NOT_INITIALISED = {"code": "Internal", "message": "core not initialised (call new_core first)", "errorCode": None}


def ok(reply):
    assert reply["ok"] is True, reply
    return reply["value"]


def err(reply):
    assert reply["ok"] is False, reply
    return reply["error"]


def names(host):
    return [e["name"] for e in host.events]


def test_retention_history_and_background_as_the_page_sets_them(headless, headless_path, headless_env, pnctl,  # noqa: F811
                                                                 tmp_path):
    demo = tmp_path / "demo"
    demo.mkdir()
    pnctl("recv-history-demo", str(demo))
    data = tmp_path / "home" / "pellun"
    data.mkdir(parents=True)
    (data / "transfer_history.json").write_bytes((demo / "transfer_history.json").read_bytes())

    # The core's absence comes before the range.
    assert err(headless.call("set_auto_delete_days", {"days": 0})) == NOT_INITIALISED
    assert err(headless.call("set_run_in_background", {"enabled": False}))["message"] == "core not initialised"
    assert ok(headless.call("new_core")) is None
    assert ok(headless.call("register_transfer_offer_listener")) is None

    for days in (0, 3651):
        assert err(headless.call("set_auto_delete_days", {"days": days})) == {
            "code": "InvalidArgument", "message": "auto-delete window must be 1..=3650 days, got %d" % days,
            "errorCode": "E-1001"}
    assert not (data / "retention_prefs.json").exists()
    assert ok(headless.call("set_auto_delete_days", {"days": None})) is None
    assert (data / "retention_prefs.json").read_bytes() == b'{"auto_delete_days":null}'
    assert ok(headless.call("auto_delete_days")) is None

    every = [v["id"] for v in ok(headless.call("list_transfer_history"))]
    assert len(every) > 3
    for rid in every[3:]:
        assert ok(headless.call("transfer_history_delete", {"id": rid})) is None
    assert err(headless.call("transfer_history_delete", {"id": every[-1]}))["message"] == "no transfer record " + every[-1]
    before = len(headless.events)
    assert ok(headless.call("transfer_history_clear")) is None
    assert json.loads((data / "transfer_history.json").read_text()) == {"records": []}
    assert ok(headless.call("transfer_history_clear")) is None
    assert names(headless)[before:] == ["onTransferHistoryChanged"]

    assert ok(headless.call("set_run_in_background", {"enabled": False})) is None
    assert (data / "quit-on-close").read_bytes() == b"quit-on-close\n"
    assert ok(headless.call("get_run_in_background")) is False
    assert headless.close() == 0

    # The next start reads both files back.
    again = Headless(headless_path, headless_env)
    try:
        assert ok(again.call("new_core")) is None
        assert ok(again.call("get_run_in_background")) is False
        assert ok(again.call("auto_delete_days")) is None
        assert ok(again.call("list_transfer_history")) == []
        assert again.close() == 0
    finally:
        if again.proc.poll() is None:
            again.proc.kill()


def test_share_links_made_listed_and_revoked_and_this_device_never_removed(headless, pn_server, tmp_path):  # noqa: F811
    server = pn_server()
    assert err(headless.call("share_list")) == NOT_INITIALISED
    assert ok(headless.call("new_core")) is None
    assert ok(headless.call("create_account", {"displayName": "laptop"})) is None
    assert ok(headless.call("set_server_url", {"url": "ws://127.0.0.1:%d/ws" % server.port})) is None
    ok(headless.call("register_with_server"))

    # Removing this device is refused before anything reaches the server.
    seen = len(server.requests())
    me = ok(headless.call("get_device_id"))
    assert err(headless.call("remove_device", {"deviceId": me})) == {
        "code": "InvalidArgument", "message": "cannot remove self (use wipe_account)", "errorCode": "E-1001"}
    assert len(server.requests()) == seen

    files = tmp_path / "files"
    files.mkdir()
    (files / "a.txt").write_bytes(b"hello")
    (files / "b.bin").write_bytes(bytes(3000))
    assert err(headless.call("share_create", {"paths": []}))["message"] == "a share needs at least one file"
    made = ok(headless.call("share_create", {"paths": [str(files / "a.txt"), str(files / "b.bin")]}))
    assert list(made) == ["link", "password", "share_id"]
    assert made["link"] == server.base_url + "/s/" + made["share_id"] and len(made["password"]) == 8
    progress = [e["payload"] for e in headless.events if e["name"] == "onShareUploadProgress"]
    total = 5 + 16 + 3000 + 16
    assert progress[0] == {"share_id": made["share_id"], "sent_bytes": 0, "total_bytes": total}, progress
    assert progress[-1] == {"share_id": made["share_id"], "sent_bytes": total, "total_bytes": total}, progress

    [listed] = ok(headless.call("share_list"))
    assert list(listed) == ["share_id", "names", "sizes", "expires_ms", "revoked"]
    assert (listed["share_id"], listed["names"], listed["sizes"], listed["revoked"]) == (
        made["share_id"], ["a.txt", "b.bin"], [5, 3000], False)
    assert ok(headless.call("share_revoke", {"shareId": made["share_id"]})) is None
    [revoked] = ok(headless.call("share_list"))
    assert revoked["revoked"] is True
    stored = json.loads((tmp_path / "home" / "pellun" / "shares.json").read_text())
    assert [(s["share_id"], s["revoked"]) for s in stored["shares"]] == [(made["share_id"], True)]
    assert (tmp_path / "home" / "pellun" / "shares.json").read_text() == json.dumps(stored, separators=(",", ":"))
    assert headless.close() == 0


def recording_launcher(tmp_path):
    """A bin folder whose xdg-open writes its arguments to calls/<pid>."""
    bin_dir, calls = tmp_path / "bin", tmp_path / "calls"
    bin_dir.mkdir()
    calls.mkdir()
    tool = bin_dir / "xdg-open"
    tool.write_text('#!/bin/sh\nprintf \'%s\\n\' "$@" > "' + str(calls) + '/$$"\n')
    tool.chmod(0o755)
    return bin_dir, calls


def launched(calls, count, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = [p.read_text().splitlines() for p in calls.iterdir()]
        if len(found) >= count:
            return found
        time.sleep(0.05)
    return [p.read_text().splitlines() for p in calls.iterdir()]


@pytest.mark.skipif(shutil.which("dbus-run-session") is None, reason="needs dbus-run-session")
def test_received_files_open_with_the_default_application_and_show_in_the_file_manager(headless_path, headless_env,
                                                                                      tmp_path):  # noqa: F811
    bin_dir, calls = recording_launcher(tmp_path)
    log = tmp_path / "shown.jsonl"
    env = {**headless_env, "PATH": str(bin_dir) + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "FM_LOG": str(log)}
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    host = Headless(headless_path, env, prefix=("dbus-run-session", "--", sys.executable, str(HERE / "fake_file_manager.py")))
    try:
        downloads = tmp_path / "dl"
        assert ok(host.call("new_core", {"downloadDir": str(downloads)})) is None
        (downloads / "sub").mkdir()
        report = downloads / "sub" / "report of May.PDF"
        report.write_bytes(b"%PDF")
        setup = downloads / "setup.EXE"
        setup.write_bytes(b"MZ")
        script = downloads / "run"
        script.write_bytes(b"#!/bin/sh\n")
        script.chmod(0o755)

        for path in (setup, script):
            assert err(host.call("open_path", {"path": str(path)}))["message"] == (
                "executable file — pellun will not launch it; use Show in folder instead"), path
        assert ok(host.call("open_path", {"path": str(downloads / "sub" / ".." / "sub" / report.name)})) is None
        assert launched(calls, 1) == [[str(report.resolve())]]

        assert ok(host.call("reveal_in_folder", {"path": str(report)})) is None
        end = time.monotonic() + 10
        while time.monotonic() < end and not log.exists():
            time.sleep(0.05)
        shown = [json.loads(line) for line in log.read_text().splitlines()]
        assert shown == [{"uris": ["file://" + urllib.parse.quote(str(report.resolve()))], "startup": ""}], shown
        # The file manager was asked; nothing else was started.
        assert len(launched(calls, 1)) == 1

        staged = ok(host.call("stage_text", {"text": "caf\u00e9"}))
        assert Path(staged).read_bytes() == "caf\u00e9".encode()
        assert Path(staged).stat().st_mode & 0o777 == 0o600 and Path(staged).parent.stat().st_mode & 0o777 == 0o700
        assert host.close() == 0
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()

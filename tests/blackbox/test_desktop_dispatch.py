"""The desktop dispatcher through pn-headless, called the way the page calls
the shell."""

import json
import os

import pytest

from headless import Headless, headless, headless_env, headless_path  # noqa: F401

NOT_INITIALISED = {"code": "Internal", "message": "core not initialised (call new_core first)", "errorCode": None}


def ok(reply):
    assert reply["ok"] is True, reply
    return reply["value"]


def err(reply):
    assert reply["ok"] is False, reply
    return reply["error"]


def test_before_the_core_opens(headless):
    assert ok(headless.call("core_version")) == "0.6.1"
    assert ok(headless.call("get_init_state")) == "NotInitialized"
    snapshot = ok(headless.call("debug_snapshot"))
    assert snapshot == '{"name":"core_session","initialized":false}'
    assert len(snapshot) == 43
    # The error object's errorCode is null.
    assert err(headless.call("get_account_id")) == NOT_INITIALISED
    assert err(headless.call("list_devices")) == NOT_INITIALISED
    assert err(headless.call("read_receipts")) == NOT_INITIALISED
    assert ok(headless.call("has_account")) is False
    assert ok(headless.call("error_journal_path")) is None
    assert ok(headless.call("error_journal_read", {"limit": 5})) == []
    assert headless.close() == 0


def test_unknown_commands_and_bad_arguments(headless):
    assert err(headless.call("Core_version")) == "Command Core_version not found"
    assert err(headless.call("core_version ")) == "Command core_version  not found"
    assert err(headless.call("error_journal_read", {})) == (
        "invalid args `limit` for command `error_journal_read`: command error_journal_read missing required key limit"
    )
    assert err(headless.call("error_journal_read", {"limit": -1})) == (
        "invalid args `limit` for command `error_journal_read`: invalid value: integer `-1`, expected u32"
    )
    assert err(headless.call("new_core", {"downloadDir": 5})) == (
        "invalid args `downloadDir` for command `new_core`: invalid type: integer `5`, expected a string"
    )
    assert err(headless.call("set_ble_visible", bytes="AAEC")) == (
        "invalid args `mode` for command `set_ble_visible`: command set_ble_visible expected a value for key mode "
        "but the IPC call used a bytes payload"
    )
    # A command reads its arguments before it asks for the core.
    assert err(headless.call("send_offer_files_via_mailbox", {})) == (
        "invalid args `offerId` for command `send_offer_files_via_mailbox`: command send_offer_files_via_mailbox "
        "missing required key offerId"
    )
    assert err(headless.call("send_offer_files_via_mailbox", {"offerId": "o"})) == NOT_INITIALISED
    # The three argument-less arms ignore whatever they are sent (the status only reads).
    status = ok(headless.call("firewall_status", {"anything": [1, 2]}))
    assert list(status) == ["kind", "state", "ports", "allowed", "blocked", "publicProfile", "blockAll"], status
    assert headless.close() == 0


def test_new_core_opens_the_core_and_a_second_call_returns_at_once(headless, headless_env, tmp_path):
    data = tmp_path / "home" / "pellun"
    assert ok(headless.call("new_core", {"downloadDir": None})) is None
    assert (data / "keystore.bin").is_file()
    assert (data / "downloads").is_dir()
    assert ok(headless.call("new_core", {"downloadDir": str(tmp_path / "other")})) is None
    assert not (tmp_path / "other").exists()

    assert ok(headless.call("get_init_state")) == "NotInitialized"
    device_id = ok(headless.call("get_device_id"))
    assert len(device_id) == 64 and device_id == device_id.lower()
    assert err(headless.call("get_account_id"))["code"] == "NoAccount"
    assert err(headless.call("get_account_id"))["errorCode"] == "E-1C01"
    assert err(headless.call("keystore_backend")) == {"code": "NoAccount", "message": "no account", "errorCode": None}
    assert ok(headless.call("presence_online")) is True
    assert ok(headless.call("read_receipts")) is False
    assert ok(headless.call("auto_lock_minutes")) is None
    assert ok(headless.call("auto_delete_days")) is None
    assert ok(headless.call("app_pin_set")) is False
    # The journal of the opened core: its path, and the boot line in it.
    path = ok(headless.call("error_journal_path"))
    assert path == str(data / "error-journal.jsonl")
    items = ok(headless.call("error_journal_read", {"limit": 10}))
    assert items and list(items[0]) == [
        "ts_ms", "level", "action", "reason", "context_lines", "suppressed", "code"
    ]
    snapshot = json.loads(ok(headless.call("debug_snapshot")))
    assert isinstance(snapshot, dict)
    assert headless.close() == 0
    # Without a BLE stack the core gets no radio, and says so.
    assert any("no Bluetooth LE adapter" in line for line in headless.stderr)


def test_the_page_journal_commands(headless):
    assert ok(headless.call("new_core")) is None
    assert ok(headless.call("journal_level")) == "warn"
    assert ok(headless.call("error_journal_append", {"level": "WARNING", "tag": "ui", "message": "slow"})) is None
    assert ok(headless.call("error_journal_append", {"level": "crash", "tag": "ui", "message": "boom"})) is None
    items = ok(headless.call("error_journal_read", {"limit": 2}))
    assert [(i["level"], i["action"], i["reason"]) for i in items] == [
        ("crash", "pn::client::ui", "boom"),
        ("warn", "pn::client::ui", "slow"),
    ]
    assert ok(headless.call("set_journal_level", {"level": "Off"})) is None
    assert ok(headless.call("journal_level")) == "off"
    assert ok(headless.call("set_journal_level", {"level": "verbose"})) is None
    assert ok(headless.call("journal_level")) == "off"
    assert headless.close() == 0


def test_asynchronous_calls_are_answered_while_others_wait(headless):
    # Several calls in flight: each answered once, the synchronous ones meanwhile.
    ids = [headless.invoke("new_core") for _ in range(3)]
    sync = headless.invoke("core_version")
    answers = {i: headless.reply(i) for i in ids + [sync]}
    assert all(ok(answers[i]) is None for i in ids)
    assert ok(answers[sync]) == "0.6.1"
    assert headless.close() == 0
    assert not headless.replies  # nothing answered twice


def test_events_reach_the_page_as_lines_and_attention_raises_main(headless):
    headless.send({"id": "e1", "op": "emit", "event": "onIncomingOffer", "payload": {"offerId": "o", "n": 1}})
    headless.send({"id": "e2", "op": "emit", "event": "bad name", "payload": None})
    assert headless.reply("e1")["ok"] is True
    assert headless.reply("e2")["ok"] is True
    assert headless.close() == 0
    event = {"type": "event", "name": "onIncomingOffer", "payload": {"offerId": "o", "n": 1}}
    assert headless.events == [event]
    window = {"type": "window", "label": "main", "op": "show"}
    assert headless.seen.index(window) < headless.seen.index(event)
    assert any(
        "[pellun] failed to emit event 'bad name': only alphanumeric, '-', '/', ':', '_' permitted for event names: "
        "bad name" in line
        for line in headless.stderr
    )


def test_a_data_home_that_cannot_be_made(headless_path, headless_env, tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("a file")
    host = Headless(headless_path, dict(headless_env, PN_DATA_HOME=str(blocker)))
    error = err(host.call("new_core"))
    assert error["code"] == "Io" and error["errorCode"] == "E-1802"
    assert error["message"].startswith(f"create app dir {blocker / 'pellun'}: ")
    assert err(host.call("get_device_id")) == NOT_INITIALISED
    assert host.close() == 0

"""Stored records, byte for byte: compact JSON in field order, and the reading rules."""

import json
import os
import subprocess

import pytest


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def recode(pnctl, record, text):
    proc = pnctl("record-recode", record, input=text.encode(), check=False)
    if proc.returncode == 0:
        return proc.stdout.decode().rstrip("\n")
    assert proc.returncode == 1, proc.stderr
    return "error: " + proc.stderr.decode().strip()


def file_meta(text=False):
    meta = {"kind": "text"} if text else {}
    meta.update(
        file_name="ré sumé.pdf",
        size=2**63,
        sha256=list(os.urandom(32)),
        block_hashes=[list(os.urandom(32)) for _ in range(3)],
        merkle_root=list(os.urandom(32)),
        block_size=4194304,
        file_id=list(os.urandom(16)),
    )
    return meta


def test_pending_sends_written_byte_for_byte(pnctl):
    store = {
        "o1": {"to_account": "a" * 64, "session_hint": "h", "files": [[file_meta(), "/x/a"]], "target_device": None, "seq": 1},
        "o2": {"to_account": "b", "session_hint": "q\"\\\n\u0001", "files": [[file_meta(True), "C:\\y"]],
               "target_device": "d" * 64, "seq": 18446744073709551615},
    }
    text = compact(store)
    assert recode(pnctl, "pending_sends", text) == text
    # Spaced input, shuffled members and unknown members give the same bytes.
    shuffled = {k: dict(reversed(list(v.items())), phase="Server", extra={"x": [1]}) for k, v in store.items()}
    assert recode(pnctl, "pending_sends", json.dumps(shuffled, indent=2)) == text


@pytest.mark.parametrize(
    "record,text,expected",
    [
        ("app_settings", "{}", '{"auto_lock_minutes":null,"presence_online":true,"read_receipts":false,"pin":null}'),
        ("app_settings", '{"pin":null}', '{"auto_lock_minutes":null,"presence_online":true,"read_receipts":false,"pin":null}'),
        ("app_settings", '{"presence_online":null}', "error: invalid type: null, expected a boolean at line 1 column 23"),
        ("app_settings", '{"auto_lock_minutes":4294967296}',
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 31"),
        ("pin_record", '{"salt":"s","hash":"h"}', '{"salt":"s","hash":"h","failures":0,"locked_until":0}'),
        ("pin_record", '["s","h"]', '{"salt":"s","hash":"h","failures":0,"locked_until":0}'),
        ("pin_record", '["s"]', "error: invalid length 1, expected struct PinRecord with 4 elements at line 1 column 5"),
        ("pin_record", '{"hash":"h"}', "error: missing field `salt` at line 1 column 12"),
        ("pin_record", '{"salt":"s","hash":"h","salt":"t"}', "error: duplicate field `salt` at line 1 column 29"),
        ("pin_record", '{"salt":"s","hash":"h","locked_until":-9223372036854775808}',
         '{"salt":"s","hash":"h","failures":0,"locked_until":-9223372036854775808}'),
        ("pending_send", '{"to_account":"a","session_hint":"h","files":[]}',
         '{"to_account":"a","session_hint":"h","files":[],"target_device":null,"seq":0}'),
        ("pending_send", '{"to_account":"a","session_hint":"h"}', "error: missing field `files` at line 1 column 37"),
        ("pending_send", '["a","h",[]]', "error: invalid length 3, expected struct PendingSend with 5 elements at line 1 column 12"),
        ("answered_offer", '{"accept":true,"phase":{"Settled":null}}', '{"accept":true,"phase":"Settled"}'),
        ("answered_offer", '[false,"PendingServer"]', '{"accept":false,"phase":"PendingServer"}'),
        ("answered_offer", '{"accept":true,"phase":"settled"}',
         "error: unknown variant `settled`, expected `PendingServer` or `Settled` at line 1 column 32"),
        ("clipboard_prefs", '{"enabled":true,"x":null}', '{"enabled":true}'),
        ("clipboard_prefs", "{}", "error: missing field `enabled` at line 1 column 2"),
        ("clipboard_prefs", '{"enabled":null}', "error: invalid type: null, expected a boolean at line 1 column 15"),
        ("shares", '{"owner_account":"z"}', '{"shares":[]}'),
        ("share_info", '{"share_id":"s","names":["a"],"expires_ms":1,"revoked":false}',
         '{"share_id":"s","names":["a"],"sizes":[],"expires_ms":1,"revoked":false}'),
        ("versioned_field", '{"writer":"w","ts":-1,"rev":2,"value":{"k":[1.5,null,"v"]}}',
         '{"value":{"k":[1.5,null,"v"]},"rev":2,"ts":-1,"writer":"w"}'),
        ("file_meta", '{"file_name":"f","size":1,"sha256":[' + ",".join(["0"] * 31) + '],"block_hashes":[],'
         '"merkle_root":[],"block_size":1,"file_id":[]}',
         "error: invalid length 31, expected an array of length 32 at line 1 column 98"),
        ("app_settings", '{"pin":{"salt":"s","hash":"h"}} x', "error: syntax error while parsing value - invalid literal; last read: '\"h\"}} x'; expected end of input"
         " at line 1 column 33"),
    ],
)
def test_reading_rules(pnctl, record, text, expected):
    assert recode(pnctl, record, text) == expected


def test_byte_values_are_checked(pnctl):
    base = file_meta()
    for bad, error in (
        (list(range(33)), "invalid length 33, expected an array of length 32"),
        ([0] * 31 + [256], "invalid value: integer `256`, expected u8"),
        ([0] * 31 + [-1], "invalid value: integer `-1`, expected u8"),
        ([0] * 31 + [1.0], "invalid type: floating point `1.0`, expected u8"),
    ):
        got = recode(pnctl, "file_meta", compact(dict(base, merkle_root=bad)))
        assert got.startswith("error: " + error + " at line 1 column "), got


def test_store_load_moves_an_undecodable_file_aside(pnctl_json, tmp_path):
    path = tmp_path / "answered_offers.json"
    assert pnctl_json("store-load", "answered_offers", str(path)) == {"state": "missing", "value": {}, "set_aside_as": None}
    path.write_text('{"o1":{"accept":true,"phase":"Settled"}}')
    got = pnctl_json("store-load", "answered_offers", str(path))
    assert got["state"] == "read" and got["value"] == {"o1": {"accept": True, "phase": "Settled"}}
    bad = '{"o1":{"accept":true,"phase":"Settled"},"o2":{"accept":1}}'
    path.write_text(bad)
    got = pnctl_json("store-load", "answered_offers", str(path))
    assert got["state"] == "set-aside" and got["value"] == {}
    assert got["set_aside_as"] == str(path) + ".corrupt"
    assert not path.exists()
    assert (tmp_path / "answered_offers.json.corrupt").read_text() == bad
    # Defaults for a settings file that does not decode.
    settings = tmp_path / "app_settings.json"
    settings.write_text('{"presence_online":null}')
    got = pnctl_json("store-load", "app_settings", str(settings))
    assert got["value"]["presence_online"] is True and got["state"] == "set-aside"

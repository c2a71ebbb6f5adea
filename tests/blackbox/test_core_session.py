"""The core session through pnctl: opening a data directory twice, the
journal's boot and crash lines, the diagnostic snapshot document, settings
in app_settings.json and avatars made from pictures."""

import base64
import json
import os
import re
import resource
import signal
import stat
import struct
import zlib

import pytest

from identity_files import device_env

# The program's version, as the build's project line gives it.
with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as _f:
    VERSION = re.search(r"project\(pellun VERSION (\d+\.\d+\.\d+)", _f.read()).group(1)

BOOT = re.compile(
    r"^core launched os=linux device_type=desktop version=" + re.escape(VERSION) + r" journal_level=(off|error|warn|info|debug) "
    r"dev_trace=(true|false) peer_wifi_caps=PeerWifiCaps \{ can_host_ap: (true|false), .* native_group: (true|false) \} "
    r"peer_wifi_lanes=PeerWifiLanes \{ host_ap: .*, join_ap: .*, awdl: .* \}$"
)


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def journal(data):
    path = data / "error-journal.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def png(width, height, pixel):
    """A truecolour PNG written here, independently of the core's codec."""

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")


def jpeg_frame(data):
    """(kind of start-of-frame marker, width, height) of a JPEG."""
    assert data[:2] == b"\xff\xd8"
    i = 2
    while i < len(data):
        assert data[i] == 0xFF
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2 : i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5 : i + 9])
            return marker, width, height
        i += 2 + length
    raise AssertionError("no frame")


@pytest.fixture
def env(tmp_path):
    return device_env(tmp_path)


def test_opens_an_empty_directory_and_again_the_one_it_made(pnctl_json, tmp_path, env):
    data = tmp_path / "home" / "pellun"
    first = pnctl_json("core-open", str(data), env=env)
    assert first["data_dir"] == str(data)
    assert first["download_dir"] == str(data)
    assert first["has_account"] is False
    assert re.fullmatch(r"[0-9a-f]{64}", first["device_id"])
    assert first["app_settings"] == {"auto_lock_minutes": None, "presence_online": True, "read_receipts": False, "pin": None}
    assert mode(data) == 0o700
    assert mode(data / "keystore.bin") == 0o600
    assert mode(data / "error-journal.jsonl") == 0o600
    # The open reads the JSON stores; it writes none of them.
    assert sorted(p.name for p in data.iterdir() if p.name.endswith(".json")) == []

    second = pnctl_json("core-open", str(data), env=env)
    assert second["device_id"] == first["device_id"]
    boots = [e for e in journal(data) if e["action"] == "pn::svc::core"]
    assert len(boots) == 2  # one per process
    for entry in boots:
        assert entry["lvl"] == "info"
        assert BOOT.match(entry["reason"]), entry["reason"]
        assert entry["state"]["os"] == "linux" and entry["state"]["ver"] == VERSION


def test_the_data_directory_follows_the_environment(pnctl_json, tmp_path, env):
    home = dict(env, PN_DATA_HOME=str(tmp_path / "custom"))
    assert pnctl_json("core-open", env=home)["data_dir"] == str(tmp_path / "custom" / "pellun")
    xdg = dict(env, PN_DATA_HOME="", XDG_DATA_HOME=str(tmp_path / "xdg"))
    assert pnctl_json("core-open", env=xdg)["data_dir"] == str(tmp_path / "xdg" / "pellun")


def test_a_crash_is_reported_at_the_next_open(pnctl, pnctl_json, tmp_path, env):
    data = tmp_path / "data"
    crashed = pnctl("core-panic", str(data), env=env, check=False, crash=True)
    assert crashed.returncode != 0
    assert [e for e in journal(data) if e["action"] == "panic"]
    pnctl_json("core-open", str(data), env=env)
    crash = [e for e in journal(data) if e["action"] == "previous-run-crashed"]
    assert len(crash) == 1
    assert crash[0]["lvl"] == "warn"
    assert crash[0]["reason"].startswith("previous run ended in a panic: pnctl core-panic: a deliberate crash")
    pnctl_json("core-open", str(data), env=env)
    assert len([e for e in journal(data) if e["action"] == "previous-run-crashed"]) == 1


SECTIONS = {
    "ble_wire": {"live_conns": list, "name": str, "reconnect_peers": list},
    "clipboard": {"applied_clips": int, "clipboard_enabled": bool, "name": str},
    "control_ladder": {"authenticated_conn_details": list, "ble_authenticated_conns": int, "name": str, "peer_mirrors": list},
    "control_seal": {
        "boot_seal_salt_fingerprint": str,
        "boot_seal_salt_len": int,
        "name": str,
        "peer_sessions": list,
        "seal_salts": list,
    },
    "nearby_pairing": {"completed_records": int, "inflight_ceremonies": int, "name": str, "records": list},
    "nearby_session": {
        "name": str,
        "outbound_negotiating": list,
        "peer_transfers": list,
        "receive_sessions": list,
        "send_sessions": list,
    },
    "pair_state": {
        "name": str,
        "outbox_peers": list,
        "outbox_pending_peers": int,
        "outbox_pending_signals": int,
        "strike_peers": list,
    },
}


def check_members(obj, expected):
    assert list(obj.keys()) == sorted(expected.keys())
    for key, kind in expected.items():
        assert isinstance(obj[key], kind) and not (kind is int and isinstance(obj[key], bool)), key


def test_the_snapshot_before_and_after_the_open(pnctl, tmp_path, env):
    before = pnctl("core-snapshot", env=env).stdout.rstrip(b"\n")
    assert before == b'{"name":"core_session","initialized":false}'
    assert len(before) == 43

    data = tmp_path / "data"
    text = pnctl("core-snapshot", str(data), env=env).stdout.decode().rstrip("\n")
    doc = json.loads(text)
    # Compact, and at every depth the members in ascending order of their names.
    assert json.dumps(doc, separators=(",", ":"), ensure_ascii=False) == text
    assert json.dumps(doc, separators=(",", ":"), ensure_ascii=False, sort_keys=True) == text
    check_members(doc, {"capabilities": dict, "device_id": type(None), "metrics": dict, "name": str, "services": dict, "version": str})
    assert doc["name"] == "core_session" and doc["version"] == VERSION
    assert list(doc["services"].keys()) == sorted(SECTIONS)
    for name, members in SECTIONS.items():
        check_members(doc["services"][name], members)
        assert doc["services"][name]["name"] == name
    seal = doc["services"]["control_seal"]
    assert seal["boot_seal_salt_len"] == 16 and re.fullmatch(r"[0-9a-f]{8}", seal["boot_seal_salt_fingerprint"])
    caps = doc["capabilities"]
    check_members(caps, {"ble_peripheral": bool, "host_keeps_sta": bool, "join_keeps_sta": bool, "join_needs_prompt": bool,
                         "note": str, "radios": dict})
    assert list(caps["radios"].keys()) == ["awdl", "ble", "wifi-ap", "wifi-sta"]
    for state in caps["radios"].values():
        assert state is None or state in ("available", "off", "denied", "no-api")
    assert caps["note"].startswith("BLE axes from the platform radio report;")
    check_members(doc["metrics"], {"counters": dict, "gauges": dict, "histograms": dict})
    assert doc["metrics"]["histograms"] == {}

    # A new session draws a new boot salt.
    again = json.loads(pnctl("core-snapshot", str(data), env=env).stdout)
    assert again["services"]["control_seal"]["boot_seal_salt_fingerprint"] != seal["boot_seal_salt_fingerprint"]


def test_settings_are_persisted_as_specified(pnctl, pnctl_json, tmp_path, env):
    data = tmp_path / "data"
    out = pnctl_json("core-setting", str(data), "read_receipts", "true", env=env)
    assert out["notifications"] == 1
    assert (data / "app_settings.json").read_bytes() == (
        b'{"auto_lock_minutes":null,"presence_online":true,"read_receipts":true,"pin":null}'
    )
    assert mode(data / "app_settings.json") == 0o600
    pnctl_json("core-setting", str(data), "auto_lock_minutes", "30", env=env)
    assert pnctl_json("core-open", str(data), env=env)["app_settings"] == {
        "auto_lock_minutes": 30, "presence_online": True, "read_receipts": True, "pin": None}

    refused = pnctl("core-setting", str(data), "auto_lock_minutes", "1441", env=env, check=False)
    assert refused.returncode == 1
    assert json.loads(refused.stdout)["error"] == {
        "kind": "InvalidArgument", "message": "auto-lock window must be 1..=1440 minutes, got 1441"}


def test_a_failing_write_returns_the_error_and_notifies_nobody(pnctl_path, tmp_path, env):
    import subprocess

    data = tmp_path / "data"
    subprocess.run([pnctl_path, "core-setting", str(data), "read_receipts", "true"], env={**os.environ, **env},
                   check=True, capture_output=True)
    before = (data / "app_settings.json").read_bytes()

    def small_files():
        # Writes past 16 bytes fail with EFBIG instead of ending the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))

    proc = subprocess.run([pnctl_path, "core-setting", str(data), "read_receipts", "false"], env={**os.environ, **env},
                          capture_output=True, preexec_fn=small_files)
    assert proc.returncode == 1, proc.stderr
    out = json.loads(proc.stdout)
    assert out["notifications"] == 0
    assert out["error"]["kind"] == "Io"
    assert out["error"]["message"].startswith("write app settings: ")
    assert out["app_settings"]["read_receipts"] is False  # the change stays in memory
    assert (data / "app_settings.json").read_bytes() == before
    assert not [p for p in data.iterdir() if p.name.startswith(".app_settings.json.tmp.")]


def test_an_avatar_from_a_large_png(pnctl_json, tmp_path, env):
    picture = tmp_path / "big.png"
    picture.write_bytes(png(1600, 1200, lambda x, y: bytes(((x * 7) & 255, (y * 3) & 255, ((x ^ y) * 5) & 255))))
    value = pnctl_json("core-avatar", str(tmp_path / "data"), str(picture), env=env)["value"]
    assert value.startswith("img:") and len(value.encode()) <= 4090
    jpeg = base64.b64decode(value[4:], validate=True)
    marker, width, height = jpeg_frame(jpeg)
    assert marker == 0xC0  # baseline
    assert (width, height) in ((96, 96), (80, 80), (64, 64))
    assert jpeg[6:11] == b"JFIF\x00"


@pytest.mark.parametrize(
    "name,make,message",
    [
        ("empty.png", lambda p: p.write_bytes(b""), "avatar image is empty"),
        ("junk.bin", lambda p: p.write_bytes(os.urandom(64) + b"not a picture"), "avatar image unreadable: "),
        ("wide.png", lambda p: p.write_bytes(png(20000, 1, lambda x, y: b"\x00\x00\x00")),
         "avatar image not a decodable JPEG/PNG: "),
        ("huge.png", lambda p: (p.write_bytes(b""), os.truncate(p, 33554433)),
         "avatar image is 33554433 bytes; max 33554432"),
    ],
)
def test_an_unusable_picture_is_refused_with_its_text(pnctl, tmp_path, env, name, make, message):
    picture = tmp_path / name
    make(picture)
    proc = pnctl("core-avatar", str(tmp_path / "data"), str(picture), env=env, check=False)
    assert proc.returncode == 1
    assert message in proc.stderr.decode(), proc.stderr

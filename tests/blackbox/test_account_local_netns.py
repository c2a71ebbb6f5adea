"""The account on this device alone, through pn-headless: the discard
refusing with the first thing that would be lost over prepared data
directories (and wiping when nothing would), the wipe run twice, the
device renamed in its certificate and its profile field, and avatars from
a native file dialog answered, or cancelled, by the test."""

import base64
import hashlib
import json
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import cbor2
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from headless import Headless, headless_path  # noqa: F401
from identity_files import device_env, keys_of, split_self_cert
from netns import segment_fixture

segment = segment_fixture("pnal")

NOW_MS = 1_750_000_000_000  # the injected clock's wall time


def raw_pub(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class Home:
    """A data directory with its key file, and pn-headless runs over it."""

    def __init__(self, root, headless_path, ns):
        self.root, self.path, self.ns = root, headless_path, ns
        self.env = device_env(root)
        self.env["PN_DATA_HOME"] = str(root / "home")
        self.data = root / "home" / "pellun"
        self.host = None

    def start(self, **extra):
        self.host = Headless(self.path, {**self.env, **extra}, prefix=("ip", "netns", "exec", self.ns))
        assert self.host.call("new_core", {"downloadDir": None})["ok"] is True

    def stop(self):
        assert self.host.close() == 0
        assert not any("AddressSanitizer" in line for line in self.host.stderr), "".join(self.host.stderr)

    def kill(self):
        if self.host is not None and self.host.proc.poll() is None:
            self.host.proc.kill()
            self.host.proc.wait()

    def copy(self, root):
        for sub in ("cfg", "home"):
            shutil.copytree(self.root / sub, root / sub)
        return Home(root, self.path, self.ns)

    def call(self, cmd, args=None):
        return self.host.call(cmd, args)


@pytest.fixture
def made(segment, headless_path, tmp_path):
    """A fresh account on one device: (home, account key, account id, device id)."""
    segment.up({"a": "10.88.0.1"})
    (tmp_path / "base").mkdir()
    base = Home(tmp_path / "base", headless_path, segment.ns("a"))
    homes = [base]
    base.start()
    assert base.call("create_account", {"displayName": "laptop"})["ok"] is True
    base.stop()
    keys = keys_of(base.data, base.env)
    account = ed25519.Ed25519PrivateKey.from_private_bytes(keys["account_seed"])
    aid = hashlib.sha256(raw_pub(account)).hexdigest()
    did = hashlib.sha256(keys["device_pub"]).hexdigest()
    try:
        yield base, homes, account, aid, did
    finally:
        for h in homes:
            h.kill()


def field(value):
    return {"value": value, "rev": 1, "ts": 1, "writer": "w"}


def contacts(aid, *levels):
    return json.dumps({"fields": {"contact." + ("%x" % i) * 64: field({"level": lv}) for i, lv in enumerate(levels, 1)},
                      "owner_account": aid})


def link(aid, **members):
    return json.dumps({"registered": False, "account_id": aid, "roster_version": 0, **members})


def shares(expires_ms):
    return json.dumps({"shares": [{"share_id": "s1", "names": ["a.txt"], "sizes": [1], "expires_ms": expires_ms,
                                   "revoked": False}]})


def refusal(reason):
    return "account is not discardable: " + reason


def discard(home):
    reply = home.call("discard_unclaimed_account")
    if reply["ok"]:
        assert reply["value"] is None
        return None
    assert reply["error"]["code"] == "InvalidArgument", reply
    return reply["error"]["message"]


def test_discard_refuses_in_its_order_and_wipes_when_nothing_is_lost(made, tmp_path, pnctl, pnctl_json):
    base, homes, account, aid, did = made
    history = tmp_path / "history"
    history.mkdir()
    pnctl("recv-history-demo", str(history))
    sibling = raw_pub(ed25519.Ed25519PrivateKey.generate())
    sibling_body = cbor2.dumps({"v": 1, "aid": raw_pub(account), "did": sibling, "name": "desk", "type": "desktop",
                                "enrolled": 1})
    groups = json.dumps({"fields": {"group.g1": field({"name": "family", "members": [], "owner": aid})},
                         "owner_account": aid})

    # (files before the open, then [(files written while it runs, the discard's answer)]).
    # The saved link and the share list are read from disk at the call.
    table = [
        ({}, [({"server_link.json": "{not json"}, refusal("unreadable saved account state")),
              ({"server_link.json": link(aid, primary="a@x.test")}, refusal("a claimed email")),
              ({"server_link.json": link(aid, username="neo")}, refusal("a claimed username")),
              ({"server_link.json": link(aid), "shares.json": shares(NOW_MS + 1)}, refusal("a public share link")),
              ({"shares.json": shares(NOW_MS)}, None)]),
        ({"transfer_history.json": (history / "transfer_history.json").read_text()},
         [({"server_link.json": link(aid, handles=["a@x.test"])}, refusal("a claimed email")),
          ({"server_link.json": link(aid)}, refusal("a transfer in its history"))]),
        ({"roster": sibling_body, "contacts.json": contacts(aid, "friend")}, [({}, refusal("another linked device"))]),
        ({"contacts.json": contacts(aid, "blocked", "friend")}, [({}, refusal("a saved friend"))]),
        ({"contacts.json": contacts(aid, "blocked")}, [({}, refusal("a saved contact"))]),
        ({"contacts.json": contacts(aid, "removed"), "groups.json": groups}, [({}, refusal("a saved group"))]),
        ({"contacts.json": contacts(aid, "removed")}, [({}, None)]),
    ]
    for n, (before, steps) in enumerate(table):
        home = base.copy(tmp_path / ("case%d" % n))
        homes.append(home)
        for name, text in before.items():
            if name == "roster":
                pnctl_json("roster-add-cert", str(home.data), text.hex(), account.sign(text).hex(), env=home.env)
            else:
                (home.data / name).write_text(text)
        home.start(PN_HEADLESS_MANUAL_CLOCK=str(NOW_MS))
        for during, want in steps:
            for name, text in during.items():
                (home.data / name).write_text(text)
            assert discard(home) == want, (n, during)
            assert (home.data / "keystore.bin").exists() == (want is not None), n
        home.stop()
    assert "discard refused: server_link.json could not be read" in "".join(homes[1].host.stderr)


def test_wipe_twice_and_discard_without_an_account(made):
    base, homes, account, aid, did = made
    base.start()
    for _ in range(2):
        assert base.call("wipe_account") == {"type": "reply", "id": base.host.next_id, "ok": True, "value": None}
    assert not (base.data / "keystore.bin").exists() and (base.data / "self_cert.bin").exists()
    reply = base.call("discard_unclaimed_account")
    assert reply["error"]["code"] == "NoAccount", reply
    base.stop()


def test_rename_cuts_the_certificate_name_and_keeps_the_profile_name(made):
    base, homes, account, aid, did = made
    before = cbor2.loads(split_self_cert((base.data / "self_cert.bin").read_bytes())[0])
    base.start()
    for args, code in [({"deviceId": "0" * 64, "name": "x"}, "UnknownDevice"), ({"deviceId": did, "name": ""}, "InvalidArgument")]:
        reply = base.call("set_device_display_name", args)
        assert reply["ok"] is False and reply["error"]["code"] == code, reply
    assert base.call("set_device_display_name", {"deviceId": did, "name": ""})["error"]["message"] == \
        "display name must not be empty"

    for name, cut in [("n" * 64, "n" * 63), ("ab" + "\u00e9" * 34, "ab" + "\u00e9" * 30), (" ", " ")]:
        assert base.call("set_device_display_name", {"deviceId": did, "name": name})["ok"] is True
        body, sig = split_self_cert((base.data / "self_cert.bin").read_bytes())
        account.public_key().verify(sig, body)
        cert = cbor2.loads(body)
        assert cert["name"] == cut and len(cert["name"].encode()) <= 63, (name, cert["name"])
        assert {k: cert[k] for k in ("v", "aid", "did", "type", "enrolled")} == \
            {k: before[k] for k in ("v", "aid", "did", "type", "enrolled")}
        profile = json.loads((base.data / "server_link.json").read_text())["profile"]["fields"]
        assert profile["device.%s.display_name" % did]["value"] == name
        assert base.call("get_self_cert")["value"]["name"] == cut
    base.stop()


def png_rgba(width, height):
    """A PNG with a varying alpha channel, written without an image library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = []
    for y in range(height):
        row = b"".join(bytes((i * 37 % 256, y % 256, 90, (i * 11 + y) % 256)) * 100 for i in range(width // 100))
        rows.append(b"\x00" + row)
    raw = zlib.compress(b"".join(rows), 6)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def pick(home, args, path):
    """Calls avatar_photo_pick, answers its dialog with the path (or None)."""
    call = home.host.invoke("avatar_photo_pick", args)
    while True:
        line = home.host.take()
        if line.get("type") == "dialog":
            break
    assert line == {"type": "dialog", "kind": "open_file",
                    "filters": [{"name": "Images", "extensions": ["jpg", "jpeg", "png"]}]}, line
    home.host.send({"op": "dialog", "path": None if path is None else str(path)})
    return home.host.reply(call)


def profile_value(home, key):
    fields = json.loads((home.data / "server_link.json").read_text())["profile"]["fields"]
    return fields.get(key, {}).get("value")


def test_photo_pick_stores_a_small_square_jpeg_and_a_cancel_changes_nothing(made, tmp_path):
    base, homes, account, aid, did = made
    photo = tmp_path / "photo.png"
    photo.write_bytes(png_rgba(3000, 2000))
    base.start()
    assert pick(base, {}, photo) == {"type": "reply", "id": base.host.next_id, "ok": True, "value": None}
    value = profile_value(base, "profile.avatar")
    assert value.startswith("img:") and len(value) <= 4090, len(value)
    jpeg = tmp_path / "avatar.jpg"
    jpeg.write_bytes(base64.b64decode(value[4:], validate=True))
    size = subprocess.run(["/usr/bin/identify", "-format", "%m %w %h", str(jpeg)], capture_output=True, text=True,
                          check=True, timeout=60).stdout.split()
    assert size[0] == "JPEG" and size[1] == size[2] and size[1] in ("96", "80", "64"), size

    # Cancelled: null, and the avatar stays.
    assert pick(base, {"deviceId": None}, None)["value"] is None
    assert profile_value(base, "profile.avatar") == value
    # A device's avatar: the device is checked after the dialog, before the image is read.
    reply = pick(base, {"deviceId": "0" * 64}, tmp_path / "missing.png")
    assert (reply["error"]["code"], reply["error"]["message"]) == ("UnknownDevice", "unknown device: " + "0" * 64), reply
    assert pick(base, {"deviceId": did}, photo)["ok"] is True
    assert profile_value(base, "device.%s.avatar" % did).startswith("img:")
    reply = pick(base, {}, tmp_path)
    assert reply["ok"] is False and reply["error"]["code"] == "InvalidArgument", reply

    # Presets and clearing.
    assert base.call("set_user_avatar_preset", {"presetId": "rocket"})["ok"] is True
    assert profile_value(base, "profile.avatar") == "preset:rocket"
    reply = base.call("set_device_avatar_preset", {"deviceId": "0" * 64, "presetId": "Bad"})
    assert reply["error"]["message"] == 'avatar preset id must match [a-z0-9-]{1,64}, got "Bad"', reply
    assert base.call("clear_user_avatar")["ok"] is True and profile_value(base, "profile.avatar") == ""
    assert base.call("clear_device_avatar", {"deviceId": did})["ok"] is True
    assert profile_value(base, "device.%s.avatar" % did) == ""
    base.stop()


def test_signing_out_a_guest_keeps_the_device_key_its_pairings_use(segment, headless_path, tmp_path):  # noqa: F811
    segment.up({"a": "10.88.0.1"})
    (tmp_path / "guest").mkdir()
    guest = Home(tmp_path / "guest", headless_path, segment.ns("a"))
    guest.start()
    try:
        assert guest.call("register_nearby_listeners")["ok"] is True
        key = keys_of(guest.data, guest.env)["device_pub"]
        qr = guest.call("get_pairing_qr")
        assert qr["ok"] is True, qr
        assert guest.call("wipe_account")["ok"] is True
        # The same device: its pairing code still comes, under the same key.
        again = guest.call("get_pairing_qr")
        assert again["ok"] is True, again
        assert (guest.data / "keystore.bin").exists()
        assert keys_of(guest.data, guest.env)["device_pub"] == key
        guest.stop()
        guest.start()
        assert guest.call("register_nearby_listeners")["ok"] is True
        assert guest.call("get_pairing_qr")["ok"] is True
        assert keys_of(guest.data, guest.env)["device_pub"] == key
    finally:
        guest.kill()

"""The system clipboard joined to clipboard sync: two devices of one account
(A creates it, B joins by enrollment through the page's commands), each a
pn-headless in a network namespace of its own with its own Xvfb. What
another program copies on A's display is on B's display within 2 s and
B's page hears it; nothing is sent back; a password manager's copy, a copy
of files without focus or consent, and a text the page itself copied are
not shared. Copied files (a folder of three and a 65 MiB file hashed in
the background) are fetched by the other device and put on its clipboard
as a file list once staged; a copied image's staged file outlives a
clearing of the cache while it is served. The last copy of a burst
arrives, a text that would grow past the wire's cap fails in words on the
copying device, and a file edited in place and copied again goes again.
The switch and the consent marker as their files hold them. Needs root for
`ip netns`."""

import hashlib
import json
import os
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from headless import headless_path  # noqa: F401 (fixture)
from instances import SUBNET, Instance
from netns import Segment, namespaces_permitted
from xdisplay import XDisplay

HERE = Path(__file__).resolve().parent
LOG = {"PN_LOG": "pn::svc::clipboard=debug,pellun_desktop_lib::clipboard=debug,pn=info,warn"}


def wait_until(ok, what, timeout=30, step=0.05):
    end = time.monotonic() + timeout
    while True:
        got = ok()
        if got:
            return got
        assert time.monotonic() < end, what()
        time.sleep(step)


def sees_sibling(inst, device_id):
    rows = inst.ok("list_unified_devices")
    return any(r["device_id"] == device_id and r["same_account"] and r["lan_control_addr"] for r in rows)


def texts(inst):
    """The texts of every onClipboardText `inst` emitted so far."""
    while True:
        try:
            inst.host.take(timeout=0.05)
        except Exception:
            break
    return [e["payload"]["text"] for e in inst.host.events if e["name"] == "onClipboardText"]


def handed(inst):
    """How many local text copies went through the core's publish."""
    return sum(1 for line in inst.host.stderr if "went through the core's publish" in line)


@contextmanager
def one_account_two_displays(headless_path, tmp_path, tag, b_on_lan=True):  # noqa: F811
    namespaces_permitted(tag)
    seg = Segment(tag)
    addr = {"a": f"{SUBNET}.1", "b": f"{SUBNET}.2"}
    made, displays = [], []
    try:
        seg.up(addr)
        for x in "ab":
            d = XDisplay(seg.ns(x))
            displays.append(d)
            made.append(Instance(headless_path, seg.ns(x), addr[x], tmp_path / x, env={**d.env(), **LOG}).start())
        a, b = made
        assert a.ok("create_account", {"displayName": "desk"}) is None
        enroll_id = a.ok("start_enrollment_offer")
        assert b.ok("begin_enrollment_from_qr", {"qrUri": a.ok("enrollment_offer_qr")}) == enroll_id
        words = a.wait_event("onSasReady")["sas"]
        assert b.wait_event("onSasReady")["sas"] == words
        assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words}) is None
        assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
        a.wait_event("onEnrollmentCompleted")
        b.wait_event("onEnrollmentCompleted")
        for inst in made:
            assert inst.ok("register_clipboard_listener") is None
            assert inst.ok("clipboard_set_enabled", {"enabled": True}) is None
        for inst in made if b_on_lan else [a]:
            inst.ok("start_receiver")
            assert inst.ok("start_discovery") is None
        ids = [inst.ok("get_device_id") for inst in made]
        if b_on_lan:
            wait_until(lambda: sees_sibling(a, ids[1]) and sees_sibling(b, ids[0]),
                       lambda: (a.ok("list_unified_devices"), b.ok("list_unified_devices")), timeout=60)
        yield a, b, displays[0], displays[1], ids
    finally:
        for inst in made:
            inst.stop()
        for d in displays:
            d.close()
        seg.down()


@pytest.fixture
def account(headless_path, tmp_path):  # noqa: F811
    with one_account_two_displays(headless_path, tmp_path, "pn97") as s:
        yield s


def owner(display, *targets):
    """clip_owner.py on the display: another program holding these targets."""
    p = subprocess.Popen([*display.prefix, sys.executable, str(HERE / "clip_owner.py"), *targets],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **display.env()})
    display.servers.append(p)
    assert p.stdout.readline().strip() == b"owned", p.stderr.read()
    return p


def test_a_copy_on_one_display_is_on_the_other_and_nothing_comes_back(account):
    a, b, da, db, (a_id, b_id) = account
    start = time.monotonic()
    da.copy("hi")
    wait_until(lambda: db.paste() == "hi", lambda: (db.paste(), "".join(b.host.stderr[-20:])), timeout=10, step=0.02)
    took = time.monotonic() - start
    assert took < 2.0, took
    wait_until(lambda: texts(b) == ["hi"], lambda: texts(b))
    [row] = b.ok("clipboard_history")
    assert (row["preview"], row["kind"], row["origin_device"], row["origin_local"]) == ("hi", "text", a_id, False)
    # B put "hi" on its own clipboard: B's watcher knows its own window and
    # publishes nothing. A copy made on B afterwards reaches A alone.
    db.copy("from b")
    wait_until(lambda: texts(a) == ["from b"], lambda: (texts(a), "".join(a.host.stderr[-20:])))
    assert da.paste() == "from b"
    assert [r["preview"] for r in a.ok("clipboard_history")] == ["from b", "hi"]
    assert [r["origin_local"] for r in a.ok("clipboard_history")] == [False, True]
    assert texts(b) == ["hi"]
    assert [r["preview"] for r in b.ok("clipboard_history")] == ["from b", "hi"]


def test_secrets_unfocused_files_and_the_pages_own_copies_are_not_shared(account):
    a, b, da, db, (a_id, b_id) = account
    # A password manager's copy carries its marker: not published.
    owner(da, "UTF8_STRING=hunter2", "x-kde-passwordManagerHint=secret")
    assert da.paste() == "hunter2"
    # Files copied while no window of pellun has focus (pn-headless has none)
    # and without the consent: blocked, the main window asked forward.
    shown_before = sum(1 for line in a.host.seen if line.get("type") == "window")
    f = a.home / "note.txt"
    f.write_text("n")
    owner(da, "text/uri-list=file://%s\r\n" % f, "UTF8_STRING=%s" % f)
    a.wait_event("onClipboardFileBlocked")
    assert sum(1 for line in a.host.seen if line.get("type") == "window") == shown_before + 1
    # What the page copies (a share password, recovery words) stays local.
    assert a.ok("clipboard_copy_text", {"text": "page secret"}) is None
    wait_until(lambda: da.paste() == "page secret", lambda: da.paste())
    assert a.ok("clipboard_read_text") == "page secret"
    # Text copied afterwards still goes, and is the first B hears of A.
    da.copy("plain")
    wait_until(lambda: texts(b) == ["plain"], lambda: (texts(b), "".join(a.host.stderr[-30:])))
    assert db.paste() == "plain"
    assert [r["preview"] for r in a.ok("clipboard_history")] == ["plain"]
    assert [r["preview"] for r in b.ok("clipboard_history")] == ["plain"]
    # A re-send needs the device id exactly as listed.
    key = a.ok("clipboard_history")[0]["key"]
    reply = a.call("clipboard_copy_entry_to_device", {"key": key, "deviceId": b_id.upper()})
    assert not reply["ok"] and reply["error"]["message"].endswith(
        "peer has no LAN path; clipboard never transits the server"), reply
    assert a.ok("clipboard_copy_entry_to_device", {"key": key, "deviceId": b_id}) is None
    wait_until(lambda: texts(b) == ["plain", "plain"], lambda: texts(b))


def test_the_switch_and_the_consent_are_their_files(account):
    a, b, da, db, _ = account
    data = a.home / "data" / "pellun"
    da.copy("to be forgotten")
    wait_until(lambda: texts(b) == ["to be forgotten"], lambda: texts(b))
    published = time.monotonic()
    assert a.ok("clipboard_set_files_auto_sync", {"enabled": True}) is None
    assert (data / "clipboard-files-auto-sync").read_bytes() == b"accepted\n"
    assert a.ok("clipboard_files_auto_sync") is True
    assert a.ok("clipboard_set_enabled", {"enabled": False}) is None
    assert (data / "clipboard_prefs.json").read_bytes() == b'{"enabled":false}'
    assert not (data / "clipboard").exists()
    assert a.ok("clipboard_history") == []
    # Off: a copy on A goes nowhere.
    handled = handed(a)
    da.copy("while off")
    wait_until(lambda: handed(a) == handled + 1, lambda: [l for l in a.host.stderr if "desktop_lib" in l])
    assert a.ok("clipboard_set_enabled", {"enabled": True}) is None
    # Back on: the next copy is the first B hears of A since. (A copy within
    # 150 ms of the last publication is debounced: let that time pass.)
    time.sleep(max(0.0, 0.3 - (time.monotonic() - published)))
    da.copy("back on")
    wait_until(lambda: texts(b) == ["to be forgotten", "back on"],
               lambda: (texts(b), [l for l in a.host.stderr if "clipboard" in l][-12:]))
    assert [r["preview"] for r in a.ok("clipboard_history")] == ["back on"]
    assert a.ok("clipboard_set_files_auto_sync", {"enabled": False}) is None
    assert not (data / "clipboard-files-auto-sync").exists()


def events_named(inst, name):
    while True:
        try:
            inst.host.take(timeout=0.05)
        except Exception:
            break
    return [e["payload"] for e in inst.host.events if e["name"] == name]


def pending_image(inst):
    """The clip id of the last files clip `inst` heard of."""
    return events_named(inst, "onClipboardFilesPending")[-1]["clipId"]


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def test_copied_files_are_fetched_and_put_on_the_other_clipboard_once_staged(account):
    a, b, da, db, (a_id, b_id) = account
    for inst in (a, b):
        assert inst.ok("clipboard_set_files_auto_sync", {"enabled": True}) is None
    src = a.home / "copied"
    (src / "trip" / "day1").mkdir(parents=True)
    small = {"trip/a.txt": b"alpha\n", "trip/b.bin": os.urandom(200_000), "trip/day1/c.txt": b"gamma\n"}
    for rel, data in small.items():
        (src / rel).write_bytes(data)
    big = src / "big.bin"
    with open(big, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(65):
            f.write(bytes([i]) + block[1:])
    da.copy("".join(f"file://{p}\r\n" for p in (src / "trip", big)), target="text/uri-list")

    ready = wait_until(lambda: events_named(b, "onClipboardFilesReady"),
                       lambda: [l for l in b.host.stderr if "clipboard" in l][-20:], timeout=240, step=0.2)
    [pending] = events_named(b, "onClipboardFilesPending")
    assert sorted(f["name"] for f in pending["files"]) == ["a.txt", "b.bin", "big.bin", "c.txt"]
    paths = ready[0]["localPaths"]
    staged = Path(paths[0]).parent
    assert paths == [str(staged / "trip"), str(staged / "big.bin")]
    for rel, data in small.items():
        assert (staged / rel).read_bytes() == data, rel
    assert digest(staged / "big.bin") == digest(big)
    # On B's clipboard as a copy of the staged files; B publishes nothing back.
    listed = wait_until(lambda: db.paste("text/uri-list"), lambda: db.paste("TARGETS"))
    assert [line for line in listed.split("\r\n") if line] == [f"file://{p}" for p in paths]
    assert db.paste("x-special/gnome-copied-files").split("\n")[0] == "copy"
    [row] = b.ok("clipboard_history")
    assert (row["kind"], row["file_count"], row["origin_device"]) == ("files", 4, a_id)
    assert [r["kind"] for r in a.ok("clipboard_history")] == ["files"]

    # Saved into the folder the user picks (the picker's answers queued):
    # the folder and the file written there; a second save of them is refused.
    dest = b.home / "saved"
    dest.mkdir()
    for _ in range(2):
        b.host.send({"op": "dialog", "path": str(dest)})
    assert b.ok("clipboard_save_pick", {"key": row["key"]}) == os.path.realpath(dest)
    for rel, data in small.items():
        assert (dest / rel).read_bytes() == data, rel
    assert digest(dest / "big.bin") == digest(big)
    again = b.call("clipboard_save_pick", {"key": row["key"]})
    assert not again["ok"] and again["error"]["message"].endswith('"trip" is already in that folder'), again

    # An image copied on A travels as a files clip of its one file. Where B
    # can mount placeholders it is one, read from B's mount namespace, and
    # beside it B offers the image itself as image/png; otherwise it is
    # fetched first and staged.
    png = b"\x89PNG\r\n\x1a\n" + os.urandom(300_000)
    pending_before = len(events_named(b, "onClipboardFilesPending"))
    da.copy(png, target="image/png")
    # Its staged file on A is the only copy B can fetch from: clearing A's
    # cache keeps it, and takes what no clip serves.
    outbound = a.home / "data" / "pellun" / "clipboard-outbound"
    wait_until(lambda: len(events_named(b, "onClipboardFilesPending")) > pending_before,
               lambda: [l for l in a.host.stderr if "clipboard" in l][-20:], timeout=60, step=0.1)
    (outbound / "left-behind.bin").write_bytes(bytes(1234))
    assert a.ok("clear_staged_cache") == 1234
    assert (outbound / "clipboard.png").read_bytes() == png
    assert not (outbound / "left-behind.bin").exists()
    if os.access("/dev/fuse", os.R_OK | os.W_OK):
        root = Path(b.env["XDG_RUNTIME_DIR"]) / "pellun" / "Clipboard"
        listed = wait_until(lambda: str(root) in (db.paste("text/uri-list") or "") and db.paste("text/uri-list"),
                            lambda: [l for l in b.host.stderr if "clipboard" in l][-20:], timeout=120, step=0.2)
        [image] = [line.removeprefix("file://") for line in listed.split("\r\n") if line]
        time.sleep(1.6)  # reads in the first 1.5 s after the offer are a clipboard manager's
        read = subprocess.run(["nsenter", "-t", str(b.host.proc.pid), "-m", "cat", image], capture_output=True,
                              timeout=120)
        assert Path(image).name == "clipboard.png" and read.stdout == png, read.stderr
        assert (db.paste("TARGETS") or "").split("\n")[:4] == ["TARGETS", "text/uri-list",
                                                               "x-special/gnome-copied-files", "image/png"]
        pasted = wait_until(lambda: db.paste("image/png", timeout=60, raw=True),
                            lambda: [l for l in b.host.stderr if "clip" in l][-20:], timeout=120, step=0.2)
        assert pasted == png
        # Without focus or the consent a paste is refused, and B's page hears it.
        assert b.ok("clipboard_set_files_auto_sync", {"enabled": False}) is None
        assert db.paste("image/png", timeout=60, raw=True) is None
        wait_until(lambda: {"clipId": pending_image(b), "error": "clip-blocked"} in events_named(b, "onClipboardFailed"),
                   lambda: events_named(b, "onClipboardFailed"))
    else:
        ready = wait_until(lambda: len(events_named(b, "onClipboardFilesReady")) == 2 and events_named(b, "onClipboardFilesReady"),
                           lambda: [l for l in b.host.stderr if "clipboard" in l][-20:], timeout=120, step=0.2)
        [image] = ready[1]["localPaths"]
        assert Path(image).name == "clipboard.png" and Path(image).read_bytes() == png


def test_a_burst_ends_on_its_last_copy_a_grown_text_fails_in_words_and_an_edited_file_goes_again(account):
    a, b, da, db, (a_id, b_id) = account
    # Copies as fast as another program can make them: B ends on the last,
    # whichever of the copiers took A's clipboard last.
    copiers = [da.copy(f"burst-{i}") for i in range(40)]
    # Each copier ends once another takes the clipboard: one is left, its owner.
    wait_until(lambda: sum(c.poll() is None for c in copiers) == 1, lambda: [c.poll() for c in copiers], timeout=15)
    last = da.paste()
    assert last.startswith("burst-"), last
    wait_until(lambda: db.paste() == last, lambda: (last, db.paste(), texts(b)[-3:]), timeout=15, step=0.05)
    wait_until(lambda: a.ok("clipboard_history")[0]["preview"] == last, lambda: (last, a.ok("clipboard_history")[:2]))

    # 65,536 quotes fit the text limit but not the wire: A says so, B gets nothing.
    heard = texts(b)
    failed = len(events_named(a, "onClipboardFailed"))
    da.copy('"' * 65_536)
    fail = wait_until(lambda: events_named(a, "onClipboardFailed")[failed:], lambda: events_named(a, "onClipboardFailed"),
                      timeout=15)
    assert fail[0]["error"].startswith("clip-publish-failed: ") and "clipboard payload is " in fail[0]["error"], fail
    assert fail[0]["error"].endswith("over the 262144-byte limit"), fail
    assert a.ok("clipboard_history")[0]["preview"] == last
    assert texts(b) == heard

    # A file edited in place (same name, same size) and copied again goes again.
    for inst in (a, b):
        assert inst.ok("clipboard_set_files_auto_sync", {"enabled": True}) is None
    note = a.home / "note.txt"
    note.write_bytes(b"first-1")
    pending = len(events_named(b, "onClipboardFilesPending"))
    da.copy(f"file://{note}\r\n", target="text/uri-list")
    wait_until(lambda: len(events_named(b, "onClipboardFilesPending")) == pending + 1,
               lambda: [l for l in a.host.stderr if "clipboard" in l][-20:], timeout=60)
    before = note.stat().st_mtime_ns
    note.write_bytes(b"secnd-1")
    os.utime(note, ns=(before + 1_000_000_000, before + 1_000_000_000))
    time.sleep(0.2)  # past the 150 ms after the last publication in which a copy is held back
    da.copy(f"file://{note}\r\n", target="text/uri-list")
    wait_until(lambda: len(events_named(b, "onClipboardFilesPending")) == pending + 2,
               lambda: [l for l in a.host.stderr if "clipboard" in l][-20:], timeout=60)


def test_a_device_that_comes_onto_the_lan_after_the_copy_gets_it_then(headless_path, tmp_path):  # noqa: F811
    with one_account_two_displays(headless_path, tmp_path, "pn95b", b_on_lan=False) as (a, b, da, db, (a_id, b_id)):
        da.copy("copied while b was away")
        wait_until(lambda: [r["preview"] for r in a.ok("clipboard_history")] == ["copied while b was away"],
                   lambda: a.ok("clipboard_history"))
        assert texts(b) == []
        # B comes onto the LAN: A sees it and pushes the clip after the fact.
        b.ok("start_receiver")
        assert b.ok("start_discovery") is None
        wait_until(lambda: texts(b) == ["copied while b was away"],
                   lambda: (texts(b), [l for l in a.host.stderr if "back-fill" in l][-10:]), timeout=90)
        assert db.paste() == "copied while b was away"
        [row] = b.ok("clipboard_history")
        assert (row["origin_device"], row["origin_local"]) == (a_id, False)
        assert any("clipboard back-fill to a device that appeared after the copy" in line for line in a.host.stderr)

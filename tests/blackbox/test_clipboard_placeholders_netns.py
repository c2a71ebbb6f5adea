"""Remote files on demand: two devices of one account (made by enrollment
through the page's commands), each a pn-headless in a network namespace of
its own with its own Xvfb. A flat file copied on A is put on B's clipboard
as a placeholder path under B's runtime folder, and a program that reads it
(dd with direct reads, so every byte comes from the lane) gets the source's
bytes while B's page hears the paste's progress. Two clips of a file with
one name and size are the same placeholder, and each paste reads its own
clip's bytes; a name B cannot create is left out, said in B's log; the
reads of a placeholder wait on threads kept for the next read. Needs root
for `ip netns` and /dev/fuse."""

import os
import subprocess
import time
from pathlib import Path

import pytest

from headless import headless_path  # noqa: F401 (fixture)
from test_clipboard_x11_netns import digest, events_named, one_account_two_displays, wait_until


@pytest.fixture
def account(headless_path, tmp_path):  # noqa: F811
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        pytest.skip("no usable /dev/fuse on this machine: the placeholder lane cannot mount")
    with one_account_two_displays(headless_path, tmp_path, "pn96") as s:
        yield s


def test_a_copied_file_is_a_placeholder_that_streams_when_read(account):
    a, b, da, db, (a_id, b_id) = account
    for inst in (a, b):
        assert inst.ok("clipboard_set_files_auto_sync", {"enabled": True}) is None
    src = a.home / "copied"
    src.mkdir()
    big = src / "report.bin"
    big.write_bytes(os.urandom(3 * 1024 * 1024))
    da.copy(f"file://{big}\r\n", target="text/uri-list")

    root = Path(b.env["XDG_RUNTIME_DIR"]) / "pellun" / "Clipboard"
    listed = wait_until(lambda: str(root) in (db.paste("text/uri-list") or "") and db.paste("text/uri-list"),
                        lambda: (db.paste("TARGETS"), [l for l in b.host.stderr if "clipboard" in l][-20:]),
                        timeout=120, step=0.2)
    [uri] = [line for line in listed.split("\r\n") if line]
    placeholder = uri.removeprefix("file://")
    assert Path(placeholder).name == "report.bin" and Path(placeholder).parent.parent == root

    # Reads in the first 1.5 s after the offer are a clipboard manager's.
    time.sleep(1.6)
    # The mount lives in B's mount namespace: read it from there.
    out = b.home / "read.bin"
    done = subprocess.run(["nsenter", "-t", str(b.host.proc.pid), "-m", "dd", f"if={placeholder}", f"of={out}",
                           "bs=1M", "iflag=direct"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert digest(out) == digest(big)
    progress = wait_until(lambda: [p for p in events_named(b, "onClipboardPasteProgress") if p["phase"] == "done"],
                          lambda: events_named(b, "onClipboardPasteProgress"), timeout=60)
    assert progress[0]["name"] == "report.bin" and progress[0]["bytes"] == 3 * 1024 * 1024
    assert events_named(b, "onClipboardPasteProgress")[0]["phase"] == "started"


def hydrate_threads(pid):
    """The ids of `pid`'s threads that wait for a placeholder read's bytes."""
    out = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            if open(f"/proc/{pid}/task/{task}/comm").read().strip() == "pn-cfapi-hydrat":
                out.add(task)
        except OSError:
            pass
    return out


def offered(b, db, before):
    """The placeholder B offers for the files clip after the `before`-th
    it heard of, once a paste may read it."""
    root = Path(b.env["XDG_RUNTIME_DIR"]) / "pellun" / "Clipboard"
    pending = wait_until(lambda: events_named(b, "onClipboardFilesPending")[before:],
                         lambda: [l for l in b.host.stderr if "clip" in l][-20:], timeout=120, step=0.2)
    clip = pending[0]["clipId"]
    wait_until(lambda: any(f"clip {clip} has" in line and "placeholder(s)" in line for line in b.host.stderr),
               lambda: [l for l in b.host.stderr if "clip" in l][-20:], timeout=120, step=0.1)
    listed = wait_until(lambda: str(root) in (db.paste("text/uri-list") or "") and db.paste("text/uri-list"),
                        lambda: db.paste("TARGETS"), timeout=120, step=0.2)
    [uri] = [line for line in listed.split("\r\n") if line]
    time.sleep(1.6)  # reads in the first 1.5 s after the offer are a clipboard manager's
    return uri


def test_each_paste_of_a_same_named_same_sized_file_reads_its_own_clip(account):
    a, b, da, db, (a_id, b_id) = account
    for inst in (a, b):
        assert inst.ok("clipboard_set_files_auto_sync", {"enabled": True}) is None
    read = lambda path: subprocess.run(["nsenter", "-t", str(b.host.proc.pid), "-m", "cat", path],  # noqa: E731
                                       capture_output=True, timeout=120)
    pasted = []
    for n, body in enumerate([b"first-1", b"secnd-1"]):
        if n:
            # Something else copied in between, as a user would.
            da.copy("in between")
            wait_until(lambda: db.paste() == "in between", lambda: db.paste())
        src = a.home / f"copy-{n}"
        src.mkdir()
        (src / "same.txt").write_bytes(body)
        # Beside it, a name this system cannot create: left out, said in B's log.
        (src / "con.txt").write_bytes(b"x")
        before = len(events_named(b, "onClipboardFilesPending"))
        da.copy(f"file://{src / 'same.txt'}\r\nfile://{src / 'con.txt'}\r\n", target="text/uri-list")
        uri = offered(b, db, before)
        got = read(uri.removeprefix("file://"))
        assert got.returncode == 0, got.stderr
        pasted.append((uri, got.stdout))
    # The unchanged list keeps its placeholder, and each paste its own bytes.
    assert pasted[0][0] == pasted[1][0]
    assert [p[1] for p in pasted] == [b"first-1", b"secnd-1"], pasted
    assert any("paste mount: refusing announced name" in line for line in b.host.stderr)


def test_the_reads_of_a_placeholder_wait_on_threads_kept_for_the_next(account):
    a, b, da, db, (a_id, b_id) = account
    for inst in (a, b):
        assert inst.ok("clipboard_set_files_auto_sync", {"enabled": True}) is None
    src = a.home / "copied"
    src.mkdir()
    big = src / "many-reads.bin"
    big.write_bytes(os.urandom(8 * 1024 * 1024))
    da.copy(f"file://{big}\r\n", target="text/uri-list")
    uri = offered(b, db, 0)
    # 64 direct reads of 128 KiB, one after another, twice: the threads
    # that waited for the bytes of the first are kept, and serve the second.
    def read_all(name):
        out = b.home / name
        ran = subprocess.run(["nsenter", "-t", str(b.host.proc.pid), "-m", "dd", f"if={uri.removeprefix('file://')}",
                              f"of={out}", "bs=128k", "iflag=direct"], capture_output=True, text=True, timeout=300)
        assert ran.returncode == 0, ran.stderr
        assert digest(out) == digest(big)

    read_all("first.bin")
    kept = hydrate_threads(b.host.proc.pid)
    assert 0 < len(kept) <= 8, kept
    read_all("second.bin")
    after = hydrate_threads(b.host.proc.pid)
    assert kept <= after and len(after) <= 8, (kept, after)

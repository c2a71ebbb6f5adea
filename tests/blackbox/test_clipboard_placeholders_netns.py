"""Remote files on demand: two devices of one account (made by enrollment
through the page's commands), each a pn-headless in a network namespace of
its own with its own Xvfb. A flat file copied on A is put on B's clipboard
as a placeholder path under B's runtime folder, and a program that reads it
(dd with direct reads, so every byte comes from the lane) gets the source's
bytes while B's page hears the paste's progress. Needs root for `ip netns`
and /dev/fuse."""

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

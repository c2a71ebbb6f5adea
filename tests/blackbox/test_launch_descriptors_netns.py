"""What the program starts holds none of what the program holds: every
descriptor of a receiving pn-headless is close-on-exec, a received file
opened from the page (open_path) starts the desktop's opener with its three
standard descriptors alone, and that viewer, left running after the program
quit, does not keep the next start from receiving on the program's ports.
One pn-headless in a network namespace of its own; its opener a recording
xdg-open first on PATH that stays, as a viewer does. Needs root for
`ip netns`."""

import os
import signal
import time
from pathlib import Path

import pytest

from headless import headless_path  # noqa: F401 (fixture)
from instances import SUBNET, Instance
from netns import Segment, namespaces_permitted

O_CLOEXEC = 0o2000000


def inherited(pid):
    """The descriptors of `pid` a program it started would inherit, with what each is."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            flags = next(line for line in Path(f"/proc/{pid}/fdinfo/{fd}").read_text().splitlines()
                         if line.startswith("flags:"))
            if int(flags.split()[1], 8) & O_CLOEXEC:
                continue
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except (OSError, StopIteration):
            pass  # closed meanwhile
    return out


def viewer_opener(folder):
    """An xdg-open that notes its pid and becomes a long-lived viewer."""
    folder.mkdir()
    tool = folder / "xdg-open"
    tool.write_text('#!/bin/sh\necho $$ > "%s/.pid" && mv "%s/.pid" "%s/pid"\nexec sleep 600\n' % ((folder,) * 3))
    tool.chmod(0o755)
    return folder / "pid"


def wait_for(ok, what, timeout=30):
    end = time.monotonic() + timeout
    while not (got := ok()):
        assert time.monotonic() < end, what()
        time.sleep(0.05)
    return got


def test_a_viewer_left_open_holds_nothing_of_ours_and_the_next_start_receives(headless_path, tmp_path):  # noqa: F811
    namespaces_permitted("pn115d")
    seg = Segment("pn115d")
    pid_file = viewer_opener(tmp_path / "bin")
    env = {"PATH": f"{tmp_path / 'bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
    inst, viewer = None, None
    try:
        seg.up({"a": f"{SUBNET}.1"})
        inst = Instance(headless_path, seg.ns("a"), f"{SUBNET}.1", tmp_path / "a", env=env).start()
        assert inst.ok("create_account", {"displayName": "desk"}) is None
        inst.ok("start_receiver")
        assert inst.ok("start_discovery") is None
        # Nothing of the running program is handed to what it starts.
        pid = inst.host.proc.pid
        assert set(inherited(pid)) <= {0, 1, 2}, inherited(pid)

        downloads = Path(inst.ok("get_download_dir"))
        (downloads / "report.pdf").write_bytes(b"%PDF-1.4\n")
        assert inst.ok("open_path", {"path": str(downloads / "report.pdf")}) is None
        viewer = int(wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), lambda: "no viewer started"))
        wait_for(lambda: os.readlink(f"/proc/{viewer}/exe").endswith("sleep"), lambda: "the viewer did not settle")
        assert sorted(int(fd) for fd in os.listdir(f"/proc/{viewer}/fd")) == [0, 1, 2]
        assert all(os.readlink(f"/proc/{viewer}/fd/{fd}") == "/dev/null" for fd in (0, 1, 2))

        # The program quits; the viewer stays open. The next start receives.
        inst.stop()
        assert os.path.exists(f"/proc/{viewer}")
        inst.launch()
        inst.start()
        inst.ok("start_receiver")
        assert inst.ok("start_discovery") is None
    finally:
        if viewer:
            try:
                os.kill(viewer, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if inst:
            inst.stop()
        seg.down()

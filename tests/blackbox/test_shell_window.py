"""The desktop program under Xvfb: its two windows, the page served from the
embedded files through the bridge, a second launch with a share link,
closing `main`, and the tray entry with its menu (against a small fake
StatusNotifier watcher on a private session bus)."""

import ctypes
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import exits
from xdisplay import start_xvfb

PELLUN = os.environ.get("PELLUN")
HERE = Path(__file__).resolve().parent

pytestmark = [
    pytest.mark.skipif(not PELLUN, reason="PELLUN must name the built desktop program"),
    pytest.mark.skipif(shutil.which("Xvfb") is None or shutil.which("xwininfo") is None, reason="needs Xvfb"),
]


@pytest.fixture
def display():
    proc, name = start_xvfb()
    yield name
    proc.terminate()
    proc.wait(timeout=20)


@pytest.fixture
def session_bus(tmp_path):
    daemon = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--print-address=1", f"--address=unix:path={tmp_path / 'bus'}"],
        stdout=subprocess.PIPE,
        text=True,
    )
    address = daemon.stdout.readline().strip()
    yield address
    daemon.terminate()
    daemon.wait(timeout=20)


class Program:
    """One launch of the program, its output read line by line."""

    def __init__(self, root: Path, display: str, bus: str | None = None):
        run = root / "run"
        run.mkdir(mode=0o700, exist_ok=True)
        for d in ("home", "data", "config", "cache"):
            (root / d).mkdir(exist_ok=True)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": display,
            "HOME": str(root / "home"),
            "PN_DATA_HOME": str(root / "data"),
            "XDG_RUNTIME_DIR": str(run),
            "XDG_CONFIG_HOME": str(root / "config"),
            "XDG_CACHE_HOME": str(root / "cache"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "PN_LOG": "pn=debug,warn",
            "ASAN_OPTIONS": "detect_leaks=0",
            # No bus at all unless the test brings its own.
            "DBUS_SESSION_BUS_ADDRESS": bus or f"unix:path={root / 'no-bus'}",
        }
        self.lines: list[str] = []
        self.cond = threading.Condition()
        self.proc = None

    def start(self, *args):
        self.proc = exits.Program(
            [PELLUN, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env, text=True, errors="replace"
        )
        exits.watch(self.proc, "pellun")
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pattern, timeout=60.0, start=0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if rx.search(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._more()):
                    raise AssertionError(f"no line matching {pattern!r}; output:\n" + "\n".join(self.lines[-60:]))
                self.cond.wait(min(left, 0.5))

    def _more(self):
        return False

    def launch_again(self, *args, timeout=20):
        return subprocess.run(
            [PELLUN, *args], env=self.env, capture_output=True, text=True, errors="replace", timeout=timeout
        )

    def stop(self):
        if self.proc:
            exits.terminate(self.proc, "pellun")
        # A killed program leaves its placeholder mount behind (its next start
        # would take it off); the test's folder is not started again.
        clip = os.path.join(self.env["XDG_RUNTIME_DIR"], "pellun", "Clipboard")
        subprocess.run(["umount", "-l", clip], capture_output=True)


def windows_named(display, name):
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True, text=True).stdout
    rx = re.compile(r'^\s*(0x[0-9a-f]+) "' + re.escape(name) + '":')
    return [m.group(1) for m in map(rx.match, out.splitlines()) if m]


def window_info(display, wid):
    out = subprocess.run(["xwininfo", "-display", display, "-id", wid], capture_output=True, text=True).stdout
    state = re.search(r"Map State: (\w+)", out).group(1)
    width = int(re.search(r"Width: (\d+)", out).group(1))
    height = int(re.search(r"Height: (\d+)", out).group(1))
    return state, width, height


def wait_for(fn, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def top_window(display, title):
    def find():
        for wid in windows_named(display, title):
            state, w, h = window_info(display, wid)
            if w > 100:
                return wid, state, w, h
        return None

    return wait_for(find, what=f"a window titled {title!r}")


def screenshot(display, wid, path):
    subprocess.run(["import", "-display", display, "-window", wid, str(path)], check=True, timeout=30)
    colours = subprocess.run(
        ["convert", str(path), "-format", "%k", "info:"], capture_output=True, text=True, check=True
    ).stdout
    return int(colours.strip())


class Pixels:
    """A screenshot's pixels, to ask what the page painted where."""

    def __init__(self, path):
        raw = subprocess.run(["convert", str(path), "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", raw)
        assert m, "not a PPM image"
        self.w, self.h = int(m.group(1)), int(m.group(2))
        self.data = raw[m.end() : m.end() + self.w * self.h * 3]

    def pixels(self):
        d = self.data
        for i in range(0, len(d), 3):
            yield (i // 3) % self.w, d[i], d[i + 1], d[i + 2]

    def count(self, rgb):
        """Pixels of exactly this colour."""
        return sum(1 for _, r, g, b in self.pixels() if (r, g, b) == rgb)

    def columns_of(self, test):
        """The leftmost and rightmost column holding a pixel that passes `test(r, g, b)`."""
        xs = [x for x, r, g, b in self.pixels() if test(r, g, b)]
        return (min(xs), max(xs)) if xs else (None, None)


# Colours of the page's theme.
SURFACE = (0x10, 0x10, 0x13)  # the raised surface: banners, the tab rail
ACCENT = (0xD1, 0xFF, 0x3A)
BOOT_FAILED = (0x2A, 0x14, 0x14)  # the failed start's banner


def send_close(display, wid):
    """What a window manager sends when the user closes a window."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("data", ctypes.c_long * 5),
        ]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    d = x.XOpenDisplay(display.encode())
    assert d, "cannot open the display"
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = int(wid, 16)
    ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, int(wid, 16), 0, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)


def shots_dir(tmp_path):
    d = os.environ.get("PN_SHELL_SCREENSHOTS")
    p = Path(d) if d else tmp_path
    p.mkdir(parents=True, exist_ok=True)
    return p


REGISTRATIONS = [
    "register_nearby_listeners",
    "register_unified_listeners",
    "register_enrollment_listener",
    "register_friend_listener",
    "register_transfer_offer_listener",
    "register_clipboard_listener",
]


def commands_of(app, label):
    rx = re.compile(r"window " + label + r" invoked (\w+)$")
    return [m.group(1) for m in map(rx.search, list(app.lines)) if m]


def journal_lines(tmp_path):
    path = tmp_path / "data" / "pellun" / "error-journal.jsonl"
    if not path.exists():
        return []
    return [json.loads(l) for l in path.read_text().splitlines() if l.strip()]


def test_windows_page_second_launch_and_close(tmp_path, display):
    app = Program(tmp_path, display).start("pellun://s/First1")
    try:
        # From the moment it is shown, the window is the page's dark colour,
        # not a light view waiting for the page's first paint.
        wid = wait_for(
            lambda: next((x for x in windows_named(display, "pellun") if window_info(display, x)[0] == "IsViewable"), None),
            timeout=90.0,  # a loaded two-core machine takes that long to start WebKit
            what="main to be shown",
        )
        early = shots_dir(tmp_path) / "main-window-first.png"
        screenshot(display, wid, early)
        px = Pixels(early)
        light = sum(1 for _, r, g, b in px.pixels() if min(r, g, b) > 0x90)
        assert light < px.w * px.h // 20, f"{light} light pixels before the page painted"

        app.wait_line(r"window main finished loading pellun://app/index\.html", timeout=90)
        app.wait_line(r"window quicksend finished loading pellun://app/index\.html", timeout=90)

        # The page boots against the real core in a fresh data folder: new_core
        # first, then the listener registrations in their order.
        app.wait_line(r"window main: new_core answered ok", timeout=90)
        # The frame is mounted past its start-up gate once it asks for the
        # launch's share link.
        app.wait_line(r"window main: take_deep_link answered ok", timeout=60)
        calls = commands_of(app, "main")
        assert calls[0] == "new_core", calls[:5]
        assert [c for c in calls if c in REGISTRATIONS] == REGISTRATIONS
        # The registrations answer, and the page boots on.
        answers = [x.split(" pn::desktop: ", 1)[-1] for x in app.lines]
        assert any(l.startswith("window main: register_nearby_listeners answered ok") for l in answers)
        assert any(l.startswith("window main: register_enrollment_listener answered ok") for l in answers)
        assert any(l.startswith("window main: register_clipboard_listener answered ok") for l in answers)
        assert "has_account" in calls[calls.index("register_clipboard_listener"):]

        wid, state, w, h = top_window(display, "pellun")
        assert (state, w, h) == ("IsViewable", 980, 720)
        qs = wait_for(lambda: windows_named(display, "Quick send"), what="the quick-send window")
        assert window_info(display, qs[0])[0] == "IsUnMapped"

        # The page is drawn past "STARTING…": the OFFLINE banner across the
        # top, and, with no account, the welcome screen alone in the centred
        # pane (its text and its accent title in the middle column, no tabs;
        # its account buttons are disabled until accounts are built).
        shot = shots_dir(tmp_path) / "main-window.png"
        pane = ((w - 460) // 2 - 1, (w + 460) // 2 + 1)

        def welcome():
            screenshot(display, wid, shot)
            px = Pixels(shot)
            lo, hi = px.columns_of(lambda r, g, b: min(r, g, b) > 235)
            alo, ahi = px.columns_of(lambda r, g, b: (r, g, b) == ACCENT)
            centred = lo is not None and alo is not None and pane[0] <= min(lo, alo) and max(hi, ahi) <= pane[1]
            return px.count(SURFACE) > w * 20 and px.count(ACCENT) > 300 and centred

        wait_for(welcome, timeout=40, what="the welcome screen past STARTING…")
        assert screenshot(display, wid, shot) > 20
        assert not any("missing file" in line for line in app.lines)
        # Commands that are not built are capability answers, not failures:
        # none of them reaches the error journal.
        assert not [
            e for e in journal_lines(tmp_path) if e.get("reason", "").endswith("is not built in this program yet")
        ]

        # A later launch with a link hands it over and ends at once.
        mark = len(app.lines)
        t0 = time.monotonic()
        second = app.launch_again("pellun://s/AbC123?ref=x")
        assert second.returncode == 0, second.stdout + second.stderr
        assert time.monotonic() - t0 < 15
        assert "handed this launch to the running instance" in second.stdout
        app.wait_line(r"a later launch was handed over with 2 argument\(s\)", start=mark)
        assert windows_named(display, "pellun"), "the second launch opened no window of its own"

        # No tray host shows an entry: closing `main` quits, with code 0.
        send_close(display, wid)
        assert app.proc.wait(timeout=30) == 0
    finally:
        app.stop()


@pytest.mark.skipif(shutil.which("dbus-daemon") is None, reason="needs dbus-daemon")
def test_tray_entry_menu_hides_and_quits(tmp_path, display, session_bus):
    watcher = subprocess.Popen(
        [sys.executable, str(HERE / "fake_status_watcher.py")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": session_bus},
    )
    lines: "queue.Queue[dict]" = queue.Queue()
    threading.Thread(target=lambda: [lines.put(json.loads(l)) for l in watcher.stdout], daemon=True).start()
    assert lines.get(timeout=20) == {"ready": True}

    def next_line(key):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            msg = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if key in msg or "error" in msg:
                return msg
        raise AssertionError(f"the watcher printed no {key}")

    app = Program(tmp_path, display, bus=session_bus).start()
    try:
        app.wait_line(r"window main finished loading", timeout=90)
        item = next_line("menu")
        assert "error" not in item, item
        assert [(e[1], e[2]) for e in item["menu"]] == [("Quick send", True), ("Show window", True), ("Quit", True)]
        app.wait_line(r"the tray host shows the entry")

        wid, state, _, _ = top_window(display, "pellun")
        assert state == "IsViewable"
        # With the entry shown, closing `main` hides it and the program runs on.
        send_close(display, wid)
        wait_for(lambda: window_info(display, wid)[0] == "IsUnMapped", what="main to hide")
        assert app.proc.poll() is None

        watcher.stdin.write("click Show window\n")
        watcher.stdin.flush()
        assert next_line("clicked") == {"clicked": "Show window"}
        wait_for(lambda: window_info(display, wid)[0] == "IsViewable", what="main to come back")

        watcher.stdin.write("click Quick send\n")
        watcher.stdin.flush()
        next_line("clicked")
        qs = windows_named(display, "Quick send")[0]
        wait_for(lambda: window_info(display, qs)[0] == "IsViewable", what="the quick-send window to show")

        # Nothing runs: "Quit" ends the program at once with code 0.
        watcher.stdin.write("click Quit\n")
        watcher.stdin.flush()
        next_line("clicked")
        assert app.proc.wait(timeout=30) == 0
    finally:
        app.stop()
        watcher.stdin.close()
        watcher.terminate()
        watcher.wait(timeout=20)


def test_a_core_that_does_not_open_says_so(tmp_path, display):
    data = tmp_path / "data" / "pellun"
    data.mkdir(parents=True, mode=0o700)
    (data / "keystore.bin").write_bytes(b"PNKS\x02")  # cut short
    app = Program(tmp_path, display).start()
    try:
        app.wait_line(r"window main: new_core answered error", timeout=90)
        # On the terminal and in the folder's error journal.
        app.wait_line(r"new_core failed, the core stays closed: .*truncated keystore file")
        entries = wait_for(
            lambda: [e for e in journal_lines(tmp_path) if "truncated keystore file" in e.get("reason", "")],
            what="the failure in the error journal",
        )
        assert entries[0]["lvl"] == "error"

        # The page shows the failure's banner over screens drawn from their
        # first values, within a few seconds, not "STARTING…" for ever.
        wid, _, _, _ = top_window(display, "pellun")
        shot = shots_dir(tmp_path) / "main-window-boot-failed.png"

        def banner():
            screenshot(display, wid, shot)
            px = Pixels(shot)
            return px.count(BOOT_FAILED) > 980 * 20

        wait_for(banner, timeout=20, what="the boot error's banner")
        assert app.proc.poll() is None
    finally:
        app.stop()


def silent_listener(folder):
    """A socket at the instance path that listens and never answers."""
    import socket

    folder.mkdir(mode=0o700, exist_ok=True)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(str(folder / "com.pellun.app-sim.sock"))
    sock.listen(8)
    return sock


def test_one_instance_and_one_core_per_data_folder(tmp_path, display):
    first = Program(tmp_path, display)
    first.env["XDG_RUNTIME_DIR"] = str(tmp_path / "run-first")
    (tmp_path / "run-first").mkdir(mode=0o700)
    listener = silent_listener(tmp_path / "run-silent")
    other = None
    try:
        first.start()
        first.wait_line(r"window main: new_core answered ok", timeout=90)

        # Two launches that reach a listener that never answers: each ends,
        # non-zero, with its reason, and opens nothing.
        for args in ((), ("pellun://s/Late1",)):
            t0 = time.monotonic()
            late = subprocess.run(
                [PELLUN, *args],
                env={**first.env, "XDG_RUNTIME_DIR": str(tmp_path / "run-silent")},
                capture_output=True,
                text=True,
                errors="replace",
                timeout=60,
            )
            assert late.returncode != 0, late.stdout + late.stderr
            assert "pellun is already running but did not take this launch" in late.stderr, late.stderr
            assert time.monotonic() - t0 < 30
            assert "core launched" not in late.stdout
        assert not any("a later launch was handed over" in l for l in first.lines)

        # Even a shell that misses the running one (a guard of its own) gets no
        # second core on the same folder: its page shows why instead.
        other = Program(tmp_path, display)
        other.env["XDG_RUNTIME_DIR"] = str(tmp_path / "run-other")
        (tmp_path / "run-other").mkdir(mode=0o700)
        other.start()
        other.wait_line(r"window main: new_core answered error", timeout=90)
        other.wait_line(r"is in use by another pellun")
        booted = [e for e in journal_lines(tmp_path) if e.get("reason", "").startswith("core launched")]
        assert len(booted) == 1, booted
        assert first.proc.poll() is None
    finally:
        listener.close()
        if other:
            other.stop()
        first.stop()


def test_without_a_display_one_line_and_a_plain_exit(tmp_path):
    env = Program(tmp_path, display="").env
    del env["DISPLAY"]
    env.pop("WAYLAND_DISPLAY", None)
    r = subprocess.run([PELLUN], env=env, capture_output=True, text=True, errors="replace", timeout=60)
    assert r.returncode == 1, (r.returncode, r.stderr)
    assert r.stderr.strip().splitlines() == ["pellun needs a graphical display: DISPLAY or WAYLAND_DISPLAY is not set"]
    assert "panic" not in r.stdout + r.stderr

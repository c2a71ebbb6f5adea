"""The real program, twice: instances A and B of `pellun`, each in a network
namespace of its own on one bridged segment, each with its own Xvfb display,
home and data folder. Driven only through what a user has: the pages' own
buttons and the native file chooser. Both go on without an account and turn
discoverability on; A finds B on the nearby screen and pairs with it, both
show the same six words and confirm; A picks a file in the file chooser and
sends it; B accepts the incoming card. The file lands byte-identical in B's
download folder and shows in both Activity lists. Screenshots of both
windows at each step are kept as test output.

The buttons are pressed through the program's test hook (PN_TEST_PAGE_HOOK:
scripts on its standard input run in an isolated world of the page, which
sees the document but not the bridge), the file chooser through xdotool.
Needs root for `ip netns`."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

from netns import Segment, namespaces_permitted
from test_shell_window import PELLUN, Program, screenshot, shots_dir, top_window, wait_for, windows_named
from xdisplay import start_xvfb

pytestmark = [
    pytest.mark.skipif(not PELLUN, reason="PELLUN must name the built desktop program"),
    pytest.mark.skipif(
        any(shutil.which(t) is None for t in ("Xvfb", "xwininfo", "xdotool", "import")),
        reason="needs Xvfb, xwininfo, xdotool and ImageMagick",
    ),
]

SUBNET = "192.168.81"


# Scripts for the hook; each returns a JSON value.
CLICK = """(() => {
  const want = %(text)s;
  const label = (e) => ((e.querySelector('.name') || e).textContent || '').trim();
  const found = [...document.querySelectorAll(%(sel)s)].filter((e) => want === null || label(e) === want);
  if (found.length !== 1) return 'found ' + found.length;
  if (found[0].disabled) return 'disabled';
  found[0].click();
  return 'clicked';
})()"""


class Pellun(Program):
    """One instance of the program inside namespace `ns`, its page reached
    through the test hook."""

    def __init__(self, name, root, display, ns, shot_dir):
        super().__init__(root, display)
        self.name, self.ns, self.display, self.shot_dir = name, ns, display, shot_dir
        self.env["PN_TEST_PAGE_HOOK"] = "1"
        self.next_id = 0
        self.lock = threading.Lock()
        self.shots = []

    def start(self):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, PELLUN],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            env=self.env,
            text=True,
            errors="replace",
        )
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def js(self, script, timeout=30.0):
        """The value of `script` in the main window's page."""
        with self.lock:
            self.next_id += 1
            n = self.next_id
            mark = len(self.lines)
            self.proc.stdin.write(json.dumps({"id": n, "window": "main", "script": script}) + "\n")
            self.proc.stdin.flush()
        prefix = "pn-test-hook "
        i = self.wait_line(r'^pn-test-hook \{"id":' + str(n) + r",", timeout=timeout, start=mark)
        answer = json.loads(self.lines[i][len(prefix):])
        assert answer["ok"], (self.name, answer, script)
        return answer["value"]

    def until(self, script, what, timeout=60.0):
        """Polls `script` until it gives a truthy value; that value."""
        deadline = time.monotonic() + timeout
        while True:
            v = self.js(script)
            if v:
                return v
            if time.monotonic() > deadline:
                self.shot("timeout-" + re.sub(r"[^a-z0-9]+", "-", what.lower()).strip("-")[:40])
                raise AssertionError(f"{self.name}: timed out waiting for {what}; output:\n{self.tail()}")
            time.sleep(0.25)

    def wait_for(self, selector, timeout=60.0):
        self.until(f"!!document.querySelector({json.dumps(selector)})", selector, timeout)

    def text(self, selector):
        return self.js(f"(document.querySelector({json.dumps(selector)}) || {{}}).textContent || ''")

    def click(self, selector, text=None, timeout=30.0):
        """Presses the one element `selector` picks (with that label, if
        given) once it is there and enabled."""
        script = CLICK % {"sel": json.dumps(selector), "text": json.dumps(text)}
        deadline = time.monotonic() + timeout
        while (got := self.js(script)) != "clicked":
            if time.monotonic() > deadline:
                self.shot("click-failed")
                raise AssertionError(f"{self.name}: cannot press {selector} {text!r}: {got}; output:\n{self.tail()}")
            time.sleep(0.25)

    def tail(self, n=40):
        """The program's last lines, without the hook's answers."""
        return "\n".join([line for line in self.lines if not line.startswith("pn-test-hook ")][-n:])

    def window(self):
        return top_window(self.display, "pellun")[0]

    def shot(self, step):
        path = self.shot_dir / f"page-nearby-{self.name}-{len(self.shots):02d}-{step}.png"
        screenshot(self.display, self.window(), path)
        self.shots.append(path)
        return path

    def stop(self):
        (self.shot_dir / f"page-nearby-{self.name}-output.txt").write_text("\n".join(self.lines) + "\n")
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=20)


@pytest.fixture
def pair_of_programs(tmp_path):
    """A and B started, each on its own display in its own namespace."""
    namespaces_permitted("pn33p")
    seg = Segment("pn33p")
    displays, apps = [], []
    try:
        seg.up({"a": f"{SUBNET}.1", "b": f"{SUBNET}.2"})
        for x in ("a", "b"):
            displays.append(start_xvfb())
            (tmp_path / x).mkdir()
            apps.append(Pellun(x.upper(), tmp_path / x, displays[-1][1], seg.ns(x), shots_dir(tmp_path)).start())
        yield apps
    finally:
        for app in apps:
            app.stop()
        for proc, _ in displays:
            proc.terminate()
            proc.wait(timeout=20)
        seg.down()


def choose_in_file_chooser(display, path):
    """What a user does in the native file chooser: the location field
    (Ctrl+L), the file's path, Enter."""
    env = {**os.environ, "DISPLAY": display}
    xdo = lambda *a: subprocess.run(["xdotool", *a], env=env, check=True, timeout=30,  # noqa: E731
                                    capture_output=True, text=True).stdout
    wid = xdo("search", "--sync", "--onlyvisible", "--name", "^Choose files$").split()[0]
    time.sleep(1.0)  # mapped is not yet drawn and taking keys
    xdo("windowfocus", "--sync", wid)
    xdo("key", "--clearmodifiers", "ctrl+l")
    time.sleep(0.5)
    xdo("type", "--delay", "20", str(path))
    time.sleep(0.5)
    xdo("key", "Return")
    wait_for(lambda: not windows_named(display, "Choose files"), timeout=30, what="the file chooser to close")


def test_two_programs_pair_and_send_through_their_pages(pair_of_programs, tmp_path):
    a, b = pair_of_programs
    t0 = time.monotonic()
    src = tmp_path / "outbox" / "from-a.bin"
    src.parent.mkdir()
    src.write_bytes(os.urandom(256 * 1024 + 7))

    # A fresh start shows the welcome screen; both go on as guests.
    for app in (a, b):
        app.wait_line(r"window main: new_core answered ok", timeout=120)
        app.wait_for('[data-screen="welcome"]', timeout=90)
    # The hook's scripts see the document, never the bridge or its key.
    reach = "[typeof window.__PELLUN_SHELL__, typeof window.__pellunEvent, typeof window.webkit?.messageHandlers?.pellun]"
    assert a.js(reach) == ["undefined"] * 3
    for app in (a, b):
        app.shot("welcome")
        app.click("button", "Continue without an account")
    for app in (a, b):
        app.wait_for('[data-screen="home"]')
        app.click("button.link-row", "SHARE WITH SOMEONE NEARBY →")
        app.wait_for('[data-screen="nearby"]')
        assert not app.js("document.querySelector('[data-screen=\"nearby\"] input[role=\"switch\"]').checked")
        app.click('[data-screen="nearby"] input[role="switch"]')
    for app in (a, b):
        app.until("document.querySelector('[data-screen=\"nearby\"] input[role=\"switch\"]').checked", "discoverable")

    # A sees B and asks to pair.
    a.wait_for('[data-list="nearby"] [data-action="pair"]', timeout=60)
    assert a.js("document.querySelectorAll('[data-list=\"nearby\"] .list-row').length") == 1
    a.shot("nearby-sees-b")
    a.click('[data-list="nearby"] [data-action="pair"]')

    # Both show the same six words, and both confirm once the count-down ends.
    words = {}
    for app in (a, b):
        app.wait_for('[data-overlay="pairing"][data-phase="sas"]', timeout=60)
        words[app.name] = app.js("[...document.querySelectorAll('[data-overlay=\"pairing\"] .words .w')].map((e) => e.textContent)")
        app.shot("pairing-words")
    assert len(words["A"]) == 6 and words["A"] == words["B"], words
    for app in (b, a):
        app.click('[data-overlay="pairing"] [data-action="confirm"]', timeout=15)
    for app in (a, b):
        app.wait_for('[data-overlay="pairing"][data-phase="verified"]', timeout=60)
        app.shot("paired")
        app.click('[data-overlay="pairing"] [data-action="done"]')

    # B now shows on A's nearby screen as paired: A sends it a file, picked
    # in the file chooser.
    a.click('[data-list="nearby"] .list-row .btn', "Send")
    a.wait_for('[data-screen="compose"]')
    a.click('[data-screen="compose"] .list-row', "Files")
    choose_in_file_chooser(a.display, src)
    a.until(
        f"(document.querySelector('[data-screen=\"files\"] [data-list=\"files\"]') || {{}}).textContent?.includes({json.dumps(src.name)})",
        "the picked file",
    )
    a.shot("files-picked")
    a.click('[data-screen="files"] [data-action="send"]')

    # B's user sees the card and accepts.
    b.wait_for('[data-overlay="nearby-incoming"]', timeout=60)
    card = b.text('[data-overlay="nearby-incoming"]')
    assert src.name in card and "wants to send you files" in card, card
    b.shot("incoming-card")
    b.click('[data-overlay="nearby-incoming"] [data-action="accept"]')

    # A's progress runs to its end: "Done", or, once the history holds the
    # transfer, the row has moved to Activity. The file lands whole in B's
    # download folder.
    a.wait_for('[data-screen="progress"]', timeout=60)
    ended = a.until(
        """(() => {
          const p = document.querySelector('[data-screen="progress"]');
          if (!p) return '';
          if (p.dataset.state === 'complete') return 'complete';
          return !p.dataset.state && p.textContent.includes('Finished transfers are in Activity.') ? 'in activity' : '';
        })()""",
        "the end of A's progress",
        timeout=90,
    )
    a.shot("progress-" + ended.replace(" ", "-"))
    # B never chose a folder: the default one in its data folder.
    landed = tmp_path / "b" / "data" / "pellun" / "downloads" / src.name
    wait_for(lambda: landed.is_file() and landed.stat().st_size == src.stat().st_size, timeout=60,
             what="the file in B's download folder")
    assert hashlib.sha256(landed.read_bytes()).digest() == hashlib.sha256(src.read_bytes()).digest()
    assert [p for p in (tmp_path / "b").rglob(src.name)] == [landed]

    # Both Activity lists hold the transfer; its detail names the file.
    rows_script = "[...document.querySelectorAll('[data-list=\"history\"] .list-row')].map((e) => e.textContent)"
    for app, way in ((a, "To "), (b, "From ")):
        app.click('[data-tab="/(tabs)/activity"]')
        app.wait_for('[data-screen="activity"]')
        rows = app.until(f"{rows_script}.length > 0 && {rows_script}", "the transfer in Activity", timeout=60)
        assert len(rows) == 1 and rows[0].startswith("1 file · 256 KB") and way in rows[0], rows
        app.shot("activity")
        app.click('[data-list="history"] .list-row')
        app.wait_for('[data-screen="activity-detail"]')
        detail = app.text('[data-screen="activity-detail"]')
        assert src.name in detail and "Delivered" in detail, detail
        app.shot("activity-detail")
    print(f"paired and sent through the pages in {time.monotonic() - t0:.1f} s; screenshots:",
          *[str(p) for p in a.shots + b.shots], sep="\n  ")

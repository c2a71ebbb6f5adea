"""The real program, twice: instances A and B of `pellun`, each in a network
namespace of its own on one bridged segment, each with its own Xvfb display,
home and data folder. Driven only through what a user has: the pages' own
buttons and the native file chooser. Both go on without an account and turn
discoverability on; A finds B on the nearby screen and pairs with it, both
show the same six words and confirm; A picks a 200 MiB file in the file
chooser and sends it over a rate-limited link; A's page waits for B's
answer, B accepts the incoming card, both show progress with a rate, A ends
on "Done", the file lands byte-identical in B's download folder and shows in
both Activity lists. Then B's download folder is replaced by a plain file
and a second send fails in words on both sides. A second test: a quick
share by typed code, A showing and B typing, ends with a file from A on B.
Screenshots of both windows at each step are kept as test output.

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

import exits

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
RATE = "80mbit"  # 200 MiB in about 21 s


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


# Every change of the progress screen's state and rate line, kept on the document.
WATCH = """(() => {
  const root = document.documentElement;
  if (root.dataset.pnWatching) return true;
  root.dataset.pnWatching = '1';
  root.dataset.pnSeen = '[]';
  new MutationObserver(() => {
    const p = document.querySelector('[data-screen="progress"]');
    if (!p) return;
    const seen = JSON.parse(root.dataset.pnSeen);
    const rate = (p.querySelector('[data-rate]') || {}).textContent || '';
    const now = { state: p.dataset.state || '', rate, title: (p.querySelector('h1') || {}).textContent || '' };
    const last = seen[seen.length - 1];
    if (!last || last.state !== now.state || last.rate !== now.rate) {
      seen.push(now);
      root.dataset.pnSeen = JSON.stringify(seen.slice(-400));
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  return true;
})()"""


def percents(seen):
    return [int(m.group(1)) for s in seen if (m := re.search(r"(\d+)%", s["rate"]))]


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
        self.proc = exits.Program(
            ["ip", "netns", "exec", self.ns, PELLUN],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            env=self.env,
            text=True,
            errors="replace",
        )
        exits.watch(self.proc, f"pellun {self.name}")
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

    def watch_progress(self):
        """Keeps, in the document, each state and rate line the progress
        screen showed (hook scripts do not share globals)."""
        self.js(WATCH)

    def progress_seen(self):
        return json.loads(self.js("document.documentElement.dataset.pnSeen || '[]'"))

    def type_into(self, selector, text):
        """Types into a field the way input reaches the page."""
        got = self.js(f"""(() => {{
          const e = document.querySelector({json.dumps(selector)});
          if (!e) return 'missing';
          e.value = {json.dumps(text)};
          e.dispatchEvent(new Event('input', {{ bubbles: true }}));
          return 'typed';
        }})()""")
        assert got == "typed", (self.name, selector, got)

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
        if self.proc:
            exits.terminate(self.proc, f"pellun {self.name}")


@pytest.fixture
def pair_of_programs(tmp_path):
    """A and B started, each on its own display in its own namespace."""
    namespaces_permitted("pn33p")
    seg = Segment("pn33p")
    displays, apps = [], []
    try:
        seg.up({"a": f"{SUBNET}.1", "b": f"{SUBNET}.2"})
        # A's way out is a slow link, so progress can be watched as it moves.
        subprocess.run(["ip", "netns", "exec", seg.ns("a"), "tc", "qdisc", "add", "dev", "pnlan0", "root", "tbf",
                        "rate", RATE, "burst", "64kb", "latency", "400ms"], check=True, capture_output=True)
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
    # On a loaded machine the first keys can land before the location field
    # takes them: the user looks again and types the path once more.
    for attempt in range(3):
        xdo("windowfocus", "--sync", wid)
        xdo("key", "--clearmodifiers", "ctrl+l")
        time.sleep(0.5)
        xdo("key", "--clearmodifiers", "ctrl+a")
        xdo("type", "--delay", "20", str(path))
        time.sleep(0.5)
        xdo("key", "Return")
        try:
            wait_for(lambda: not windows_named(display, "Choose files"), timeout=15, what="the file chooser to close")
            return
        except AssertionError:
            if attempt == 2:
                raise


def big_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 << 20)
            f.write(os.urandom(n))
            left -= n


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.digest()


def as_guests(a, b):
    for app in (a, b):
        app.wait_line(r"window main: new_core answered ok", timeout=120)
        app.wait_for('[data-screen="welcome"]', timeout=90)
    for app in (a, b):
        app.shot("welcome")
        app.click("button", "Continue without an account")
    for app in (a, b):
        app.wait_for('[data-screen="home"]')


def pick_and_send(app, path):
    app.click('[data-screen="compose"] .list-row', "Files")
    choose_in_file_chooser(app.display, path)
    app.until(
        f"(document.querySelector('[data-screen=\"files\"] [data-list=\"files\"]') || {{}}).textContent?.includes({json.dumps(path.name)})",
        "the picked file",
    )
    app.shot("files-picked")
    app.click('[data-screen="files"] [data-action="send"]')


def accept_card(app, overlay, name):
    app.wait_for(f'[data-overlay="{overlay}"]', timeout=90)
    card = app.text(f'[data-overlay="{overlay}"]')
    assert name in card and "wants to send you files" in card, card
    app.shot("incoming-card")
    app.click(f'[data-overlay="{overlay}"] [data-action="accept"]')


def test_two_programs_pair_and_send_through_their_pages(pair_of_programs, tmp_path):
    a, b = pair_of_programs
    t0 = time.monotonic()
    src = tmp_path / "outbox" / "from-a.bin"
    src.parent.mkdir()
    big_file(src, 200 * 1024 * 1024)

    as_guests(a, b)
    # The hook's scripts see the document, never the bridge or its key.
    reach = "[typeof window.__PELLUN_SHELL__, typeof window.__pellunEvent, typeof window.webkit?.messageHandlers?.pellun]"
    assert a.js(reach) == ["undefined"] * 3
    for app in (a, b):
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

    # B now shows on A's nearby screen as paired: A sends it the big file,
    # picked in the file chooser, and waits while B decides.
    for app in (a, b):
        app.watch_progress()
    b_name = a.until("(document.querySelector('[data-list=\"nearby\"] .list-row .btn') || {}).textContent === 'Send' && "
                     "document.querySelector('[data-list=\"nearby\"] .list-row .name').textContent", "B's name")
    a.click('[data-list="nearby"] .list-row .btn', "Send")
    a.wait_for('[data-screen="compose"]')
    pick_and_send(a, src)
    a.wait_for('[data-screen="files"] [data-waiting]', timeout=30)
    waiting = a.text('[data-screen="files"] [data-waiting]')
    # B is a stranger still deciding: nothing says it is connected and waiting.
    assert f"Waiting for {b_name} to accept. Nothing is sent until they do." in waiting, waiting
    assert "connected and waiting" not in waiting, waiting
    a.shot("waiting-for-consent")
    accept_card(b, "nearby-incoming", src.name)

    # Both follow the transfer: B from its bar, A on the progress screen.
    a.wait_for('[data-screen="progress"]', timeout=60)
    # B's bar can stop what it receives.
    b.wait_for('[data-bar="active-transfer"] [data-action="stop"]', timeout=30)
    b.click('[data-bar="active-transfer"]', timeout=30)
    b.wait_for('[data-screen="progress"]')
    moving = lambda app: any(0 < p < 100 for p in percents(app.progress_seen()))  # noqa: E731
    wait_for(lambda: moving(b) and any("/s · " in x["rate"] for x in b.progress_seen()), timeout=60,
             what="B's progress to move, with a rate")
    b.shot("progress-receiving")
    a.shot("progress-sending")
    landed = tmp_path / "b" / "data" / "pellun" / "downloads" / src.name
    wait_for(lambda: landed.is_file() and landed.stat().st_size == src.stat().st_size, timeout=240,
             what="the file in B's download folder")
    a.until("(document.querySelector('[data-screen=\"progress\"]') || {dataset: {}}).dataset.state === 'complete' || "
            "!document.querySelector('[data-screen=\"progress\"][data-state]')", "the end of A's progress", timeout=120)
    a.shot("progress-end")
    seen_a, seen_b = a.progress_seen(), b.progress_seen()
    print("A's progress:", seen_a[:3], "...", seen_a[-3:], "\nB's progress:", seen_b[:3], "...", seen_b[-3:])
    assert any(0 < p < 100 for p in percents(seen_b)), f"B's progress never moved: {seen_b}"
    assert any("/s · " in s["rate"] for s in seen_b), f"B showed no rate: {seen_b}"
    assert any(s["state"] == "complete" and s["title"] == "Done" for s in seen_a), f"A never showed Done: {seen_a}"
    assert sha(landed) == sha(src)
    assert [p for p in (tmp_path / "b").rglob(src.name)] == [landed]

    # Both Activity lists hold the transfer; its detail names the file.
    rows_script = "[...document.querySelectorAll('[data-list=\"history\"] .list-row')].map((e) => e.textContent)"
    for app, way in ((a, "To "), (b, "From ")):
        app.click('[data-tab="/(tabs)/activity"]')
        app.wait_for('[data-screen="activity"]')
        rows = app.until(f"{rows_script}.length > 0 && {rows_script}", "the transfer in Activity", timeout=60)
        assert len(rows) == 1 and rows[0].startswith("1 file · 200 MB") and way in rows[0], rows
        app.shot("activity")
        app.click('[data-list="history"] .list-row')
        app.wait_for('[data-screen="activity-detail"]')
        detail = app.text('[data-screen="activity-detail"]')
        assert src.name in detail and "Delivered" in detail, detail
        app.shot("activity-detail")
        app.click('[data-frame-nav] [data-nav="home"]')

    # B falls silent while A's nearby screen scans (its announces dropped on
    # their way out, no transfer between them): within the announces' stale
    # window B's paired row there goes offline, and it comes back with them.
    a.click("button.link-row", "SHARE WITH SOMEONE NEARBY →")
    a.wait_for('[data-screen="nearby"]')
    status = f"((([...document.querySelectorAll('[data-list=\"nearby\"] .list-row')].find((e) => e.querySelector('.name').textContent === {json.dumps(b_name)}) || {{}}).querySelector?.('.sub') || {{}}).textContent || '')"
    a.until(f"{status}.includes('Online')", "B's row online on the nearby screen", timeout=30)
    time.sleep(4.5)  # heard on this scan: two of B's announce periods
    assert "Online" in a.js(status), a.js(status)
    # A bucket smaller than any announce: every one is dropped, ARP still passes.
    subprocess.run(["ip", "netns", "exec", b.ns, "tc", "qdisc", "add", "dev", "pnlan0", "root", "tbf", "rate", "1mbit",
                    "burst", "128", "limit", "10000"], check=True, capture_output=True)
    quiet = time.monotonic()
    a.until(f"{status}.trim().startsWith('Offline')", "B's row offline", timeout=45)
    print(f"B's row went offline on A's nearby screen {time.monotonic() - quiet:.1f} s after B fell silent")
    a.shot("b-offline")
    subprocess.run(["ip", "netns", "exec", b.ns, "tc", "qdisc", "del", "dev", "pnlan0", "root"], check=True,
                   capture_output=True)
    a.until(f"{status}.includes('Online')", "B's row online again", timeout=30)
    a.click('[data-frame-nav] [data-nav="home"]')

    # B's download folder is gone, a plain file in its place: the next file
    # cannot be saved, and both pages say so in words, with the code.
    downloads = landed.parent
    landed.unlink()
    downloads.rmdir()
    downloads.write_text("not a folder\n")
    small = tmp_path / "outbox" / "notes.txt"
    small.write_bytes(os.urandom(64 * 1024))
    a.wait_for('[data-screen="home"]')
    a.click('[data-list="devices"] .list-row', b_name)
    a.wait_for('[data-screen="compose"]')
    pick_and_send(a, small)
    accept_card(b, "nearby-incoming", small.name)
    # B stayed where it was: its bar says the file was not received, and where it could not go.
    b.wait_for('[data-bar="active-transfer"][data-state="failed"]', timeout=90)
    bar = b.text('[data-bar="active-transfer"]')
    assert bar.startswith("Not received from ") and f"This device could not save the file in {downloads}." in bar, bar
    b.shot("unsaved-bar")
    # The sender's progress moved while the file went, with a rate.
    assert any(0 < p < 100 for p in percents(seen_a)), f"A's progress never moved: {seen_a}"
    assert any("/s · " in s["rate"] for s in seen_a), f"A showed no rate: {seen_a}"
    # Each side's record of it, in words: the receiver names the folder, both show the code.
    for app in (b, a):
        app.click('[data-tab="/(tabs)/activity"]')
        app.until("document.querySelectorAll('[data-list=\"history\"] .list-row').length === 2", "the failed record", timeout=90)
        app.js("document.querySelector('[data-list=\"history\"] .list-row').click()")
        app.wait_for('[data-screen="activity-detail"] [data-error-note]', timeout=30)
        note = app.text('[data-screen="activity-detail"] [data-error-note]')
        code = app.js("document.querySelector('[data-screen=\"activity-detail\"] [data-error-note]').dataset.code || ''")
        assert re.fullmatch(r"E-[0-9A-F]{4}", code), (app.name, note)
        assert "could-not-write-download" not in note and "transport error" not in note, (app.name, note)
        if app is b:
            assert f"This device could not save the file in {downloads}." in note, note
        app.shot("unsaved-detail")

    # A's scan stopped when it left the nearby screen, so nothing on A hears
    # B's announces: B's paired row on A's Home ages out all the same.
    a.click('[data-frame-nav] [data-nav="home"]')
    a.wait_for('[data-screen="home"]')
    home_row = f"(([...document.querySelectorAll('[data-list=\"devices\"] .list-row')].find((e) => e.textContent.includes({json.dumps(b_name)})) || {{}}).textContent || '')"
    home = time.monotonic()
    a.until(f"{home_row} !== '' && !{home_row}.includes('Online')", "B's row offline on A's Home", timeout=60)
    print(f"B's row went offline on A's Home {time.monotonic() - home:.1f} s after A came back to it")
    a.shot("home-b-offline")

    print(f"paired and sent through the pages in {time.monotonic() - t0:.1f} s; screenshots:",
          *[str(p) for p in a.shots + b.shots], sep="\n  ")


def test_a_quick_share_by_typed_code_carries_a_file_from_the_showing_side(pair_of_programs, tmp_path):
    a, b = pair_of_programs
    src = tmp_path / "quick.bin"
    src.write_bytes(os.urandom(1024 * 1024 + 3))
    as_guests(a, b)
    for app in (a, b):
        app.click("button.reach-centre")
        app.wait_for('[data-screen="compose"]')
        app.click('[data-screen="compose"] .list-row', "Quick Share")
    a.wait_for('[data-screen="quick-share"] [data-digits]', timeout=60)
    digits = a.text('[data-digits]').strip()
    assert re.fullmatch(r"\d{6}", digits), digits
    a.shot("quick-share-code")
    b.click('[data-screen="quick-share"] button', "Type their code")
    b.wait_for('[data-screen="quick-share-typed"]')
    b.type_into('[data-screen="quick-share-typed"] input', digits)
    b.click('[data-screen="quick-share-typed"] [data-action="find"]')
    for app in (a, b):
        app.wait_for('[data-overlay="six-word-check"][data-phase="words"]', timeout=60)
        app.shot("quick-share-words")
    for app in (a, b):
        app.click('[data-overlay="six-word-check"] [data-action="confirm"]', timeout=15)
    # A, whose code B typed, picks the file: the joined device is its recipient.
    a.wait_for('[data-screen="compose"] [data-recipient]', timeout=60)
    a.until("(document.querySelector('[data-recipient]') || {}).textContent?.startsWith('Quick Share · ')", "the quick-share row")
    assert "They are connected and waiting for you to pick what to send." in a.text('[data-screen="compose"]')
    a.shot("quick-share-compose")
    pick_and_send(a, src)
    accept_card(b, "quick-share-incoming", src.name)
    landed = tmp_path / "b" / "data" / "pellun" / "downloads" / src.name
    wait_for(lambda: landed.is_file() and landed.stat().st_size == src.stat().st_size, timeout=120,
             what="the quick-shared file on B")
    assert sha(landed) == sha(src)
    # B, which typed the code, says the file came and waits no more.
    b.wait_for('[data-screen="quick-share-receiving"][data-concluded]', timeout=60)
    assert b.text('[data-screen="quick-share-receiving"] h1') == "That is everything"
    assert b.text("[data-receiving-line]") == "Received 1 file ✓"
    b.shot("quick-share-received")
    a.until("(document.querySelector('[data-screen=\"progress\"]') || {dataset: {}}).dataset.state === 'complete' || "
            "!document.querySelector('[data-screen=\"progress\"][data-state]')", "the end of A's progress", timeout=120)
    a.shot("quick-share-sent")

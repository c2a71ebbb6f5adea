"""The real program, three times, for the account's way in and out:
instances A, B and C of `pellun`, each in a network namespace of its own on
one bridged segment, each with its own Xvfb display, home and data folder,
driven only through their pages' buttons, and the test account server in a
namespace of its own on the same segment. A creates an account on its
welcome screen with the e-mail code the server's control socket reads out,
claims its username, is online, and opens Settings · Devices · Add a device
to your account; B chooses "I already have an account", "A device of mine is
signed in", hears A's offer and types the six digits A shows; both pages
show the same six words, both confirm; B is signed in on A's account; both
name themselves and both Devices screens list both devices. A reveals and
confirms its recovery phrase, then signs out everywhere: A is back on its
welcome screen, B shows the device-removed notice, and "Link again" erases
B's keys and shows B's welcome screen. C, which never held the account,
recovers it with a recovery code and the twelve words and shows A's
username. Screenshots of each window at each step are kept as test output.

The page talks to its built-in server address (a build setting, handed in
as PN_PAGE_SIGNAL_URL). Inside the programs' namespaces that name resolves
to the test server (`ip netns exec` gives each namespace its own
/etc/netns/NAME/hosts), which serves it over TLS with a certificate from the
run's CA, trusted through SSL_CERT_FILE.

Presses and typed keys are real input events on each program's display
(xdotool); the test hook (see test_page_nearby_netns.py) only reads the
pages. Needs root for `ip netns`."""

import ipaddress
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import exits

from netns import Segment, namespaces_permitted
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from test_page_nearby_netns import Pellun as NearbyPellun
from test_shell_window import PELLUN, screenshot, shots_dir, wait_for, window_info, windows_named
from xdisplay import start_xvfb

pytestmark = [
    pytest.mark.skipif(not PELLUN, reason="PELLUN must name the built desktop program"),
    pytest.mark.skipif(
        any(shutil.which(t) is None for t in ("Xvfb", "xwininfo", "xdotool", "import")),
        reason="needs Xvfb, xwininfo, xdotool and ImageMagick",
    ),
]

SUBNET = "192.168.83"
SERVER_ADDR = f"{SUBNET}.3"
# The page's built-in server address; the default build's unless told.
SIGNAL_URL = urlsplit(os.environ.get("PN_PAGE_SIGNAL_URL") or "wss://signal.pellun.invalid/ws")
EMAIL = "a@example.org"
WORDS = "[...document.querySelectorAll('[data-view=\"words\"] .words .w')].map((e) => e.textContent)"
PHRASE = "[...document.querySelectorAll('[data-screen=\"recovery-phrase\"] .words .w')].map((e) => e.textContent)"
HANDLE_SHOWN = "(document.querySelector('[data-field=\"handle\"] span:not(.k)') || {}).textContent === '@studio_a'"


# Where the one element `sel` picks (with that label, if given) is on the
# page, brought into view first; a text when it cannot be pressed.
PLACE = """(() => {
  const want = %(text)s;
  const label = (e) => ((e.querySelector('.name') || e).textContent || '').trim();
  const found = [...document.querySelectorAll(%(sel)s)].filter((e) => want === null || label(e) === want);
  if (found.length !== 1) return 'found ' + found.length;
  if (found[0].disabled) return 'disabled';
  found[0].scrollIntoView({ block: 'center', inline: 'center' });
  const r = found[0].getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return 'not drawn';
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const top = document.elementFromPoint(x, y);
  if (!top || !(top === found[0] || found[0].contains(top))) return 'covered';
  return { x, y, w: window.innerWidth, h: window.innerHeight, ratio: window.devicePixelRatio || 1 };
})()"""


class Pellun(NearbyPellun):
    """The program driven as a user drives it: the pointer moved onto a
    button and pressed, keys typed into the focused field (xdotool on the
    program's own display). The test hook only reads where things are and
    what the page shows."""

    def __init__(self, name, root, display, ns, shot_dir):
        super().__init__(name, root, display, ns, shot_dir)
        self.root = root
        # The name each offers as its own: two machines, two names.
        self.env["HOSTNAME"] = f"Desk {name}"

    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display}, check=True,
                              timeout=30, capture_output=True, text=True).stdout

    def point_at(self, selector, text=None, timeout=30.0):
        script = PLACE % {"sel": json.dumps(selector), "text": json.dumps(text)}
        deadline = time.monotonic() + timeout
        last = None
        # A place seen twice in a row: a banner coming or going moves the
        # page under the pointer, as it would under a user's.
        while not isinstance(got := self.js(script), dict) or got != last:
            if time.monotonic() > deadline:
                self.shot("press-failed")
                raise AssertionError(f"{self.name}: cannot press {selector} {text!r}: {got}; output:\n{self.tail()}")
            last = got if isinstance(got, dict) else None
            time.sleep(0.15)
        wid = self.window()
        _, w, h = window_info(self.display, wid)
        # The page fills the window below anything the toolkit draws on top.
        x = round(got["x"] * got["ratio"] + (w - got["w"] * got["ratio"]) / 2)
        y = round(got["y"] * got["ratio"] + (h - got["h"] * got["ratio"]))
        return wid, x, y

    def click(self, selector, text=None, timeout=30.0):
        """Moves the pointer onto the one element `selector` picks (with that
        label, if given) once it is there, enabled and uncovered, and presses."""
        wid, x, y = self.point_at(selector, text, timeout)
        self.xdo("mousemove", "--window", wid, str(x), str(y))
        self.xdo("click", "1")

    def press_until(self, selector, text, done, timeout=60.0):
        """Presses and waits for the element `done` picks. A press that left
        the pressed control there and enabled after 10 s was lost (a control
        is disabled while its action runs, and its screen goes when it is
        done), so it is made again, as a user would; at most three presses."""
        shown = f"!!document.querySelector({json.dumps(done)})"
        still = PLACE % {"sel": json.dumps(selector), "text": json.dumps(text)}
        end = time.monotonic() + timeout
        for attempt in range(3):
            self.click(selector, text)
            wait_end = min(end, time.monotonic() + 10) if attempt < 2 else end
            while time.monotonic() < wait_end:
                if self.js(shown):
                    return
                time.sleep(0.25)
            if attempt == 2 or not isinstance(self.js(still), dict):
                break
        self.wait_for(done, timeout=max(5.0, end - time.monotonic()))

    def open_settings(self):
        """Presses the Settings tab until its screen shows: a press that lands
        while the page is still moving to another screen can be lost, and a
        user would press again."""
        for attempt in range(3):
            self.click('[data-tab="/(tabs)/settings"]')
            try:
                self.wait_for('[data-screen="settings"]', timeout=10 if attempt < 2 else 30)
                return
            except AssertionError:
                if attempt == 2:
                    raise

    def leave_permissions(self):
        """Presses "Continue to Pellun" until the permissions screen goes: a
        press that lands while the screen is still being laid out can be
        lost, and a user would press again."""
        gone = "!document.querySelector('[data-screen=\"permissions\"]')"
        for attempt in range(3):
            if self.js(gone):
                return
            try:
                self.click('[data-screen="permissions"] button', "Continue to Pellun")
            except AssertionError:
                if self.js(gone):
                    return
                raise
            try:
                self.until(gone, "the permissions screen to go", timeout=10 if attempt < 2 else 30)
                return
            except AssertionError:
                if attempt == 2:
                    raise

    def type_into(self, selector, text):
        """Clicks into the field, selects what it holds and types over it; a
        click the field did not take is made again, as a user would."""
        focused = f"document.activeElement === document.querySelector({json.dumps(selector)})"
        for attempt in range(3):
            self.click(selector)
            try:
                self.until(focused, f"{selector} to take the keys", timeout=10 if attempt < 2 else 30)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        self.xdo("key", "ctrl+a")
        self.xdo("type", "--delay", "15", text)
        self.until(f"(document.querySelector({json.dumps(selector)}) || {{}}).value === {json.dumps(text)}",
                   f"{text!r} typed into {selector}", timeout=30)

    def key(self, name):
        self.xdo("key", name)

    def shot(self, step):
        path = self.shot_dir / f"page-account-{self.name}-{len(self.shots):02d}-{step}.png"
        screenshot(self.display, self.window(), path)
        self.shots.append(path)
        return path

    def stop(self):
        (self.shot_dir / f"page-account-{self.name}-output.txt").write_text("\n".join(self.lines) + "\n")
        if self.proc:
            exits.terminate(self.proc, f"pellun {self.name}")

    def rename_on_profile(self, name):
        self.open_settings()
        self.press_until('[data-screen="settings"] [data-action="profile"]', None, '[data-screen="profile"]')
        self.click('[data-action="edit-name"]')
        self.type_into('[data-field="display-name"] input', name)
        self.click('[data-field="display-name"] button', "Save")
        self.until(f"(document.querySelector('[data-field=\"display-name\"] span:not(.k)') || {{}}).textContent === {name!r}",
                   f"{self.name}'s new name")

    def devices_listed(self):
        """This device's name and the other signed-in devices' names, as the settings Devices screen lists them."""
        self.open_settings()
        self.press_until('[data-action="devices"]', None, '[data-screen="settings-devices"]')
        return self.js("""({
          self: (document.querySelector('[data-screen="settings-devices"] [data-row="self"] .name') || {}).textContent || '',
          others: [...document.querySelectorAll('[data-list="own-devices"] .list-row .name')].map((e) => e.textContent),
        })""")


def press_in_dialog(display, title):
    """What a user does in the native confirmation: Enter on its default
    button (the action's own)."""
    env = {**os.environ, "DISPLAY": display}
    xdo = lambda *a: subprocess.run(["xdotool", *a], env=env, check=True, timeout=30,  # noqa: E731
                                    capture_output=True, text=True).stdout
    wid = xdo("search", "--sync", "--onlyvisible", "--name", f"^{re.escape(title)}$").split()[0]
    time.sleep(1.0)  # mapped is not yet drawn and taking keys
    xdo("windowfocus", "--sync", wid)
    xdo("key", "Return")
    wait_for(lambda: not windows_named(display, title), timeout=30, what=f"the dialog {title!r} to close")


def names_the_test_server(ns, host):
    """`host` resolves to the test server inside namespace `ns`."""
    folder = Path("/etc/netns") / ns
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "hosts").write_text(f"127.0.0.1 localhost\n{SERVER_ADDR} {host}\n")
    return folder


@pytest.fixture
def three_programs(tmp_path, pn_server):
    yield from programs_with_server(tmp_path, pn_server, ("a", "b", "c"), "pn65a")


@pytest.fixture
def two_programs(tmp_path, pn_server):
    yield from programs_with_server(tmp_path, pn_server, ("a", "b"), "pn86g")


def programs_with_server(tmp_path, pn_server, names, tag):
    """Programs `names` (a .1, b .2, c .4) and the test server (.3), each in
    a namespace of its own on one segment: (server, programs)."""
    host = SIGNAL_URL.hostname or ""
    try:
        ipaddress.ip_address(host)
        pytest.skip(f"the built-in server address {SIGNAL_URL.geturl()} is not a name a namespace can resolve")
    except ValueError:
        pass
    if SIGNAL_URL.scheme != "wss":
        pytest.skip(f"the built-in server address {SIGNAL_URL.geturl()} is not a TLS one")
    namespaces_permitted(tag)
    seg = Segment(tag)
    displays, apps, folders = [], [], []
    addrs = {"a": f"{SUBNET}.1", "b": f"{SUBNET}.2", "c": f"{SUBNET}.4"}
    try:
        seg.up({**{x: addrs[x] for x in names}, "s": SERVER_ADDR})
        server = pn_server(tls_names=[host], netns=seg.ns("s"), host=SERVER_ADDR, port=SIGNAL_URL.port or 443)
        for x in names:
            folders.append(names_the_test_server(seg.ns(x), host))
            displays.append(start_xvfb())
            (tmp_path / x).mkdir()
            app = Pellun(x.upper(), tmp_path / x, displays[-1][1], seg.ns(x), shots_dir(tmp_path))
            app.env["SSL_CERT_FILE"] = server.ca.ca_file
            apps.append(app.start())
        yield server, apps
    finally:
        for app in apps:
            app.stop()
        for proc, _ in displays:
            proc.terminate()
            proc.wait(timeout=20)
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
        seg.down()


def test_a_device_of_mine_joins_by_the_typed_code_and_both_list_each_other(three_programs):
    server, (a, b, c) = three_programs
    t0 = time.monotonic()
    for app in (a, b, c):
        app.wait_line(r"window main: new_core answered ok", timeout=120)
        app.wait_for('[data-screen="welcome"]', timeout=90)
        app.shot("welcome")

    # A makes an account with the code the server mailed to its address.
    a.press_until("button", "Create account", '[data-screen="signin"]')
    a.type_into('[data-screen="signin"] input', EMAIL)
    a.press_until('[data-screen="signin"] button', "Continue", '[data-screen="verify"]', timeout=60)
    a.shot("verify")
    a.type_into('[data-screen="verify"] input', server.control("sent_code", handle=EMAIL, purpose="verify")["code"])
    a.press_until('[data-screen="verify"] button', "Verify", '[data-screen="permissions"]', timeout=60)
    a.shot("permissions")
    a.leave_permissions()
    a.press_until('[data-frame-nav] [data-nav="home"]', None, '[data-screen="home"]')

    # A claims its username on its profile.
    a.open_settings()
    a.press_until('[data-screen="settings"] [data-action="profile"]', None, '[data-screen="profile"]')
    a.until(f"(document.querySelector('[data-email] .name') || {{}}).textContent === {EMAIL!r}", "A's verified address")
    a.click('[data-action="edit-handle"]')
    a.type_into('[data-form="username"] input', "studio_a")
    # The directory does not know the name yet: the page calls it free.
    a.until("(document.querySelector('[data-form=\"username\"] [data-availability]') || {}).textContent === 'available'",
            "the name's availability")
    a.click('[data-form="username"] button', "Claim")
    claim = a.until("(() => { const e = document.querySelector('[data-form=\"username\"] [data-error-note]');"
                    " return e ? e.textContent : (document.querySelector('[data-form=\"username\"]') ? '' : 'claimed'); })()",
                    "the username claim's answer")
    a.shot("profile")
    assert claim == "claimed", claim
    a.until(HANDLE_SHOWN, "A's username")
    # Registered and beating: the account's next read drops the offline banner.
    a.until("!document.querySelector('[data-banner=\"offline\"]')", "A to be online", timeout=30)
    assert [json.loads(e["body"]["text"])["handle"] for e in server.calls()
            if e["path"] == "/api/v1/username/claim" and e["status"] == 204] == ["studio_a"]

    # A offers; its code is six digits.
    a.open_settings()
    a.press_until('[data-action="devices"]', None, '[data-screen="settings-devices"]')
    a.shot("devices-before")
    a.press_until('[data-action="add-device"]', None, '[data-screen="pair"][data-view="offer"]')
    a.until("/^\\d{6}$/.test((document.querySelector('[data-code]') || {}).textContent || '')", "A's code", timeout=60)
    if a.js("!!document.querySelector('.qr-full')"):
        a.shot("offer-qr")
        a.click(".qr-full button", "Close")
    code = a.text("[data-code]").strip()
    a.shot("offer-code")

    # B joins from its welcome screen by that code, once it heard A's offer.
    b.click("button", "I already have an account")
    b.press_until('[data-action="join"]', None, '[data-screen="pair"][data-view="typed"]')
    b.wait_for('[data-list="enroll-offers"] .list-row', timeout=60)
    b.type_into('[data-view="typed"] input', code)
    b.shot("typed-code")
    b.click('[data-view="typed"] button', "Join")

    words = {}
    for app in (a, b):
        app.wait_for('[data-screen="pair"][data-view="words"]', timeout=60)
        words[app.name] = app.js(WORDS)
        app.shot("words")
    assert len(words["A"]) == 6 and words["A"] == words["B"], words
    # Both users confirm: B's join proves its code to A only once B's user has.
    assert "Confirm only if the device you are joining shows these same words." in b.text('[data-view="words"]')
    a.click('[data-view="words"] button', "They match — add the device", timeout=15)
    b.click('[data-view="words"] button', "They match — join the account", timeout=15)

    a.wait_for("[data-phase-label]", timeout=60)
    a.until("(document.querySelector('[data-phase-label]') || {}).textContent === 'DEVICE ADDED'", "A's device added", timeout=60)
    a.shot("device-added")
    b.wait_for('[data-screen="home"]', timeout=60)
    b.shot("joined")

    # B names itself on its own device screen. A names itself on its profile
    # once B has registered with the server: its list of own devices is the
    # server's roster, which A reads again when its own entry changes.
    b.devices_listed()
    b.press_until('[data-screen="settings-devices"] [data-row="self"]', None, '[data-screen="device"]')
    b.click('[data-screen="device"] button', "Rename device")
    b.type_into('[data-screen="device"] form input', "Laptop B")
    b.key("Return")
    deadline = time.monotonic() + 60
    while not any(e["path"].endswith("/roster") and e["status"] == 200
                  and len(json.loads(e["answer"]["text"])["devices"]) == 2 for e in server.calls()):
        assert time.monotonic() < deadline, "B never registered with the server"
        time.sleep(0.5)
    a.rename_on_profile("Studio A")

    # Both Devices screens list both devices, each itself first and the
    # other by the name it gave itself (the rename travels as a synced field).
    seen = {}
    for app, own, other in ((a, "Studio A", "Laptop B"), (b, "Laptop B", "Studio A")):
        deadline = time.monotonic() + 90
        while True:
            seen[app.name] = app.devices_listed()
            if seen[app.name] == {"self": own, "others": [other]} or time.monotonic() > deadline:
                break
            time.sleep(1)
        assert "SIGNED IN ON 2 DEVICES" in app.text('[data-screen="settings-devices"]'), (app.name, seen)
        app.shot("devices-after")
    assert seen["A"] == {"self": "Studio A", "others": ["Laptop B"]}, seen
    assert seen["B"] == {"self": "Laptop B", "others": ["Studio A"]}, seen

    # B joined by code and never held the account's words: its recovery
    # phrase screen says so and offers no reveal, only a new phrase of its
    # own, which it does not take here. The server's escrow stays untouched.
    b.open_settings()
    b.press_until('[data-screen="settings"] [data-action="security"]', None, '[data-screen="security"]')
    b.press_until('[data-action="recovery-phrase"]', None, '[data-screen="recovery-phrase"][data-phrase="not-here"]', timeout=30)
    assert "never held the recovery phrase" in b.text('[data-screen="recovery-phrase"]')
    assert not b.js("[...document.querySelectorAll('[data-screen=\"recovery-phrase\"] button')]"
                    ".some((e) => e.textContent.trim() === 'Reveal phrase')")
    b.shot("no-phrase-here")
    b.click('[data-screen="recovery-phrase"] [data-action="done"]')
    assert not [e for e in server.requests() if e.get("path") == "/api/v1/recovery/escrow"], "B wrote an escrow"

    # A reveals its recovery phrase and confirms it is written down.
    a.open_settings()
    a.press_until('[data-screen="settings"] [data-action="security"]', None, '[data-screen="security"]')
    a.press_until('[data-action="recovery-phrase"]', None, '[data-screen="recovery-phrase"]')
    a.click('[data-screen="recovery-phrase"] button', "Reveal phrase")
    a.until(f"!{PHRASE}.includes('•••••')", "A's twelve words", timeout=60)
    phrase = a.js(PHRASE)
    assert len(phrase) == 12 and all(re.fullmatch(r"[a-z]+", w) for w in phrase), phrase
    a.shot("recovery-phrase")
    a.click('[data-screen="recovery-phrase"] button', "I have saved my recovery phrase")
    a.wait_for('[data-screen="recovery-phrase"] [data-saved]', timeout=60)
    a.click('[data-screen="recovery-phrase"] [data-action="done"]')

    # A signs out everywhere: back on its welcome screen, and B is told it
    # was removed once it hears from the server.
    keys_b = b.root / "data" / "pellun" / "keystore.bin"
    assert keys_b.exists()
    a.wait_for('[data-screen="security"]')
    a.click('[data-action="sign-out-everywhere"]')
    press_in_dialog(a.display, "Sign out everywhere?")
    a.wait_for('[data-screen="welcome"]', timeout=60)
    assert not windows_named(a.display, "Some devices are still signed in"), "B was left signed in"
    a.shot("signed-out-everywhere")
    b.wait_for('[data-overlay="device-revoked"]', timeout=90)
    assert "This device was removed" in b.text('[data-overlay="device-revoked"]')
    b.shot("revoked")
    b.click('[data-overlay="device-revoked"] button', "Link again")
    b.wait_for('[data-screen="welcome"]', timeout=60)
    b.until("!document.querySelector('[data-overlay=\"device-revoked\"]')", "B's notice to go")
    assert not keys_b.exists()
    b.shot("linked-again")

    # C brings the account back with a recovery code and the twelve words.
    c.click("button", "I already have an account")
    c.press_until('[data-action="recover"]', None, '[data-screen="recover"]')
    c.type_into('[data-screen="recover"] input[type="email"]', EMAIL)
    c.press_until('[data-screen="recover"] button', "Send recovery code", '#recover-words', timeout=60)
    c.type_into("#recover-code", server.control("sent_code", handle=EMAIL, purpose="recovery")["code"])
    c.type_into("#recover-words", " ".join(phrase))
    c.until("(document.querySelector('[data-count]') || {}).textContent === '12 / 12 words'", "C's twelve words")
    c.shot("recover")
    c.press_until('[data-screen="recover"] button', "Recover account", '[data-screen="permissions"]', timeout=60)
    c.leave_permissions()
    c.open_settings()
    c.press_until('[data-screen="settings"] [data-action="profile"]', None, '[data-screen="profile"]')
    c.until(HANDLE_SHOWN, "A's username on C", timeout=60)
    c.shot("recovered")
    print(f"joined, listed, signed out and recovered through the pages in {time.monotonic() - t0:.1f} s;",
          "the Devices screens:", seen, "; screenshots:",
          *[str(p) for p in a.shots + b.shots + c.shots], sep="\n  ")


def test_a_create_the_server_never_hears_of_leaves_no_account(tmp_path):
    """No server answers the built-in address (the namespace resolves no
    name): "Create account" says the server could not be reached, and the
    account it began is gone again: no key store, and Home is the welcome
    screen."""
    namespaces_permitted("pn86n")
    seg = Segment("pn86n")
    display, app = None, None
    try:
        seg.up({"a": "192.168.86.1"})
        display = start_xvfb()
        (tmp_path / "n").mkdir()
        app = Pellun("N", tmp_path / "n", display[1], seg.ns("a"), shots_dir(tmp_path)).start()
        app.wait_line(r"window main: new_core answered ok", timeout=120)
        app.wait_for('[data-screen="welcome"]', timeout=90)
        app.press_until("button", "Create account", '[data-screen="signin"]')
        app.type_into('[data-screen="signin"] input', EMAIL)
        app.press_until('[data-screen="signin"] button', "Continue", '[data-screen="signin"] [data-error-note]', timeout=120)
        assert "could not be reached" in app.text('[data-screen="signin"] [data-error-note]')
        app.shot("create-unreachable")
        assert not (tmp_path / "n" / "data" / "pellun" / "keystore.bin").exists()
        assert app.js("!document.querySelector('[data-screen=\"verify\"]')")
        app.press_until('[data-frame-nav] [data-nav="home"]', None, '[data-screen="welcome"]', timeout=30)
        app.shot("welcome-again")
    finally:
        if app:
            app.stop()
        if display:
            display[0].terminate()
            display[0].wait(timeout=20)
        seg.down()


def test_a_guest_joins_the_account_and_both_see_each_other_on_the_lan_and_by_name(two_programs):
    """B starts as a guest, then joins A's account from Settings ("I already
    have an account", the typed code, the six words). A then sees B on the
    LAN in its Devices list, and B's rename on B reaches A's list."""
    server, (a, b) = two_programs
    for app in (a, b):
        app.wait_line(r"window main: new_core answered ok", timeout=120)
        app.wait_for('[data-screen="welcome"]', timeout=90)
    b.press_until("button", "Continue without an account", '[data-screen="home"]')
    b.shot("guest-home")

    a.press_until("button", "Create account", '[data-screen="signin"]')
    a.type_into('[data-screen="signin"] input', EMAIL)
    a.press_until('[data-screen="signin"] button', "Continue", '[data-screen="verify"]', timeout=60)
    a.type_into('[data-screen="verify"] input', server.control("sent_code", handle=EMAIL, purpose="verify")["code"])
    a.press_until('[data-screen="verify"] button', "Verify", '[data-screen="permissions"]', timeout=60)
    a.leave_permissions()
    a.until("!document.querySelector('[data-banner=\"offline\"]')", "A to be online", timeout=60)
    a.open_settings()
    a.press_until('[data-action="devices"]', None, '[data-screen="settings-devices"]')
    a.press_until('[data-action="add-device"]', None, '[data-screen="pair"][data-view="offer"]')
    a.until("/^\\d{6}$/.test((document.querySelector('[data-code]') || {}).textContent || '')", "A's code", timeout=60)
    if a.js("!!document.querySelector('.qr-full')"):
        a.click(".qr-full button", "Close")
    code = a.text("[data-code]").strip()

    # The guest finds its way onto the account from its Settings.
    b.open_settings()
    b.click('[data-screen="settings"] [data-action="existing"]')
    b.press_until('[data-action="join"]', None, '[data-screen="pair"][data-view="typed"]')
    b.wait_for('[data-list="enroll-offers"] .list-row', timeout=60)
    b.type_into('[data-view="typed"] input', code)
    b.click('[data-view="typed"] button', "Join")
    for app in (a, b):
        app.wait_for('[data-screen="pair"][data-view="words"]', timeout=60)
    a.click('[data-view="words"] button', "They match — add the device", timeout=15)
    b.click('[data-view="words"] button', "They match — join the account", timeout=15)
    a.until("(document.querySelector('[data-phase-label]') || {}).textContent === 'DEVICE ADDED'", "A's device added", timeout=60)
    b.wait_for('[data-screen="home"]', timeout=60)
    b.shot("joined-from-guest")

    # A hears B on the LAN: B's row in A's Devices list says so.
    def b_row_on_a():
        a.open_settings()
        a.press_until('[data-action="devices"]', None, '[data-screen="settings-devices"]')
        return a.js("[...document.querySelectorAll('[data-list=\"own-devices\"] .list-row')].map((e) => e.textContent)")

    deadline = time.monotonic() + 90
    while True:
        rows = b_row_on_a()
        if any("LAN" in r for r in rows) or time.monotonic() > deadline:
            break
        time.sleep(2)
    a.shot("sees-former-guest")
    assert len(rows) == 1 and "Online · LAN" in rows[0], rows

    # B renames itself on its own device screen; A's list takes the new name.
    b.devices_listed()
    b.press_until('[data-screen="settings-devices"] [data-row="self"]', None, '[data-screen="device"]')
    b.click('[data-screen="device"] button', "Rename device")
    b.type_into('[data-screen="device"] form input', "Laptop B")
    b.key("Return")
    deadline = time.monotonic() + 90
    while True:
        seen = a.devices_listed()
        if seen["others"] == ["Laptop B"] or time.monotonic() > deadline:
            break
        time.sleep(2)
    a.shot("former-guest-renamed")
    assert seen["others"] == ["Laptop B"], seen

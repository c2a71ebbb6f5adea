"""The real program's Settings as a user meets them, one `pellun` in a
network namespace of its own with its own Xvfb display, home and data
folder, driven only by real input on its display (xdotool); the test hook
only reads the page.

The app lock: a PIN of forty two-byte characters is refused in the PIN
screen's own words; a PIN of four digits is set; at the next start the page
is locked, and no key sequence (Tab, Shift+Tab, Enter, Space, the back keys)
reaches anything but the PIN field, whose right PIN unlocks. The firewall
banner: with a ufw (a fake at its system place, in the program's own mount
namespace) whose six rules of ours deny, the banner says the firewall blocks
discovery on every screen; with a ufw that refuses a user who is not root
and whose own settings say it is off, no banner shows anywhere. Screenshots
of each step are kept as test output. Needs root for `ip netns` and the
mount namespace."""

import json
import os
import shutil
import subprocess
import threading

import pytest

import exits
from netns import Segment, namespaces_permitted
from test_local_settings import FIREWALL_CASES, PORTS, fake_firewall
from test_page_account_netns import Pellun as AccountPellun
from test_shell_window import PELLUN, screenshot, shots_dir
from xdisplay import start_xvfb

pytestmark = [
    pytest.mark.skipif(not PELLUN, reason="PELLUN must name the built desktop program"),
    pytest.mark.skipif(
        any(shutil.which(t) is None for t in ("Xvfb", "xwininfo", "xdotool", "import", "unshare")),
        reason="needs Xvfb, xwininfo, xdotool, ImageMagick and unshare",
    ),
]

SUBNET = "192.168.115"
LOCK_INPUT = '[data-screen="lock"] input'
ON_PIN_FIELD = f"document.activeElement === document.querySelector({json.dumps(LOCK_INPUT)})"


class Pellun(AccountPellun):
    """The program, started under `prefix` inside its namespace when given."""

    def __init__(self, name, root, display, ns, shot_dir, prefix=()):
        super().__init__(name, root, display, ns, shot_dir)
        self.prefix = list(prefix)

    def start(self):
        self.lines = []
        self.proc = exits.Program(
            ["ip", "netns", "exec", self.ns, *self.prefix, PELLUN],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=self.env, text=True, errors="replace",
        )
        exits.watch(self.proc, f"pellun {self.name}")
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def shot(self, step):
        path = self.shot_dir / f"page-settings-{self.name}-{len(self.shots):02d}-{step}.png"
        screenshot(self.display, self.window(), path)
        self.shots.append(path)
        return path

    def stop(self):
        (self.shot_dir / f"page-settings-{self.name}-output.txt").write_text("\n".join(self.lines) + "\n")
        if self.proc:
            exits.terminate(self.proc, f"pellun {self.name}")
        subprocess.run(["umount", "-l", os.path.join(self.env["XDG_RUNTIME_DIR"], "pellun", "Clipboard")],
                       capture_output=True)

    def type_text(self, selector, text):
        """As type_into, slower: a character no key of the keyboard map
        makes is typed through a key remapped for it, which a fast typist's
        next character can overtake. Typed again, as a user would, when the
        field does not hold it."""
        value = f"(document.querySelector({json.dumps(selector)}) || {{}}).value"
        for attempt in range(3):
            self.click(selector)
            self.until(f"document.activeElement === document.querySelector({json.dumps(selector)})",
                       f"{selector} to take the keys", timeout=10)
            self.xdo("key", "ctrl+a")
            self.xdo("key", "BackSpace")
            self.xdo("type", "--delay", "80", text)
            if self.js(value) == text:
                return
        assert self.js(value) == text, (selector, self.js(value))

    def as_guest(self):
        self.wait_line(r"window main: new_core answered ok", timeout=120)
        self.wait_for('[data-screen="welcome"]', timeout=90)
        self.click("button", "Continue without an account")
        self.wait_for('[data-screen="home"]')


@pytest.fixture
def one_program(tmp_path):
    """A namespace on a segment of its own and a display; programs are made
    (and stopped after) by the test through the returned function."""
    namespaces_permitted("pn115p")
    seg = Segment("pn115p")
    display = start_xvfb()
    made = []

    def program(name, prefix=()):
        (tmp_path / name).mkdir(exist_ok=True)
        app = Pellun(name, tmp_path / name, display[1], seg.ns("a"), shots_dir(tmp_path), prefix)
        made.append(app)
        return app.start()

    try:
        seg.up({"a": f"{SUBNET}.1"})
        yield program
    finally:
        for app in made:
            app.stop()
        display[0].terminate()
        display[0].wait(timeout=20)
        seg.down()


def test_the_app_lock_takes_no_key_but_its_pins_and_the_pin_is_counted_as_stored(one_program):
    app = one_program("lock")
    app.as_guest()
    app.open_settings()
    app.press_until('[data-screen="settings"] [data-action="security"]', None, '[data-screen="security"]')
    app.click('[data-switch="pin"] input')
    app.wait_for('[data-screen="app-pin"]')

    # Forty two-byte characters are 80 bytes: more than a PIN holds.
    long = "\u00e9" * 40
    app.type_text('[data-screen="app-pin"] [data-field="new"] input', long)
    app.type_text('[data-screen="app-pin"] [data-field="confirm"] input', long)
    app.click('[data-screen="app-pin"] button', "Save PIN")
    app.until(f"(document.querySelector('[data-screen=\"app-pin\"]') || {{}}).textContent?.includes("
              f"'Use between 4 and 64 characters.')", "the PIN length refused in words")
    assert "E-1001" not in app.text('[data-screen="app-pin"]')
    app.shot("pin-too-long")

    app.type_into('[data-screen="app-pin"] [data-field="new"] input', "2468")
    app.type_into('[data-screen="app-pin"] [data-field="confirm"] input', "2468")
    app.click('[data-screen="app-pin"] button', "Save PIN")
    app.wait_for('[data-screen="security"]')
    app.until("(document.querySelector('[data-switch=\"pin\"] input') || {}).checked === true", "the PIN switched on")
    app.stop()

    # The next start is locked; the keyboard reaches the PIN field alone.
    app.start()
    app.wait_for('[data-screen="lock"]', timeout=120)
    app.until(ON_PIN_FIELD, "the PIN field to take the keys")
    app.shot("locked")
    under = "(() => { const u = document.querySelector('[data-under-lock]'); " \
            "return u ? [u.inert, u.getAttribute('aria-hidden'), " \
            "(u.querySelector('main.content') || {}).dataset?.path || ''] : null; })()"
    inert, hidden, path = app.js(under)
    assert (inert, hidden) == (True, "true")
    wid = app.window()
    app.xdo("windowfocus", "--sync", wid)
    for keys in (["shift+Tab"], ["shift+Tab", "Return"], ["Tab"] * 6 + ["Return"], ["shift+Tab"] * 3 + ["space"],
                 ["alt+Left"], ["Escape"], ["Tab", "space", "Return"]):
        for key in keys:
            app.key(key)
        app.until(ON_PIN_FIELD, f"the PIN field to keep the keys after {' '.join(keys)}", timeout=10)
        assert app.js(under) == [True, "true", path], keys
        assert app.js("!!document.querySelector('[data-screen=\"lock\"]')"), keys
    app.shot("keys-pressed")

    # Each Return above asked for a check of an empty PIN; each try below
    # waits for its own keys in the field and then for its own answer, as
    # one from before would say "Wrong PIN." too.
    idle = f"!(document.querySelector({json.dumps(LOCK_INPUT)} + ' ~ button') || {{disabled: true}}).disabled"
    app.until(idle, "the empty PINs' checks to end")

    def enter(pin):
        for key in pin:
            app.key(key)
        app.until(f"document.querySelector({json.dumps(LOCK_INPUT)}).value === {json.dumps(pin)}", f"{pin} typed")
        app.key("Return")

    enter("1111")
    app.until(f"{idle} && (document.querySelector('[data-screen=\"lock\"]') || {{}}).textContent?.includes('Wrong PIN.')",
              "a wrong PIN refused")
    enter("2468")
    app.until("!document.querySelector('[data-screen=\"lock\"]')", "the right PIN to unlock")
    assert app.js("(document.querySelector('[data-under-lock]') || {}).inert") is False
    app.wait_for('[data-screen="home"]')
    app.shot("unlocked")


BANNER = "(document.querySelector('[data-banner=\"firewall\"]') || {}).textContent || ''"


def test_the_firewall_banner_tells_the_truth_on_every_screen(one_program, tmp_path):
    cases = {name: (fw, seen) for name, fw, seen in FIREWALL_CASES}
    blocking = ("Your firewall (ufw) is blocking discovery — " + ", ".join(PORTS) +
                " must be allowed inbound on your local network")
    for name, banner in (("deny", blocking), ("off", "")):
        fw, _ = cases[name]
        prefix, _ = fake_firewall(tmp_path / f"fw-{name}", pkexec_exit=0, **fw)
        app = one_program(f"fw-{name}", prefix)
        app.as_guest()
        # The page reads the status once the core opened.
        app.wait_line(r"window main: firewall_status answered ok", timeout=60)
        if banner:
            app.until(f"{BANNER}.includes({json.dumps('blocking discovery')})", "the firewall banner")
        for screen in ("home", "settings"):
            if screen == "settings":
                app.open_settings()
            shown = app.js(BANNER)
            assert (banner in shown) if banner else shown == "", (name, screen, shown)
            app.shot(f"fw-{name}-{screen}")
        app.stop()

"""The real program, twice, for the account's way in: instances A and B of
`pellun`, each in a network namespace of its own on one bridged segment,
each with its own Xvfb display, home and data folder, driven only through
their pages' buttons. A creates an account on its welcome screen and opens
Settings · Devices · Add a device to your account; B chooses "I already have
an account", "A device of mine is signed in", hears A's offer and types the
six digits A shows; both pages show the same six words, A confirms; B is
signed in on A's account and both Devices screens list both devices.
Screenshots of both windows at each step are kept as test output.

Presses go through the program's test hook (see test_page_nearby_netns.py).
Needs root for `ip netns`."""

import shutil
import subprocess
import time

import pytest

from netns import Segment, namespaces_permitted
from test_page_nearby_netns import Pellun as NearbyPellun
from test_shell_window import PELLUN, screenshot, shots_dir
from xdisplay import start_xvfb

pytestmark = [
    pytest.mark.skipif(not PELLUN, reason="PELLUN must name the built desktop program"),
    pytest.mark.skipif(
        any(shutil.which(t) is None for t in ("Xvfb", "xwininfo", "xdotool", "import")),
        reason="needs Xvfb, xwininfo, xdotool and ImageMagick",
    ),
]

SUBNET = "192.168.83"
WORDS = "[...document.querySelectorAll('[data-view=\"words\"] .words .w')].map((e) => e.textContent)"


class Pellun(NearbyPellun):
    def __init__(self, name, root, display, ns, shot_dir):
        super().__init__(name, root, display, ns, shot_dir)
        # The name each offers as its own: two machines, two names.
        self.env["HOSTNAME"] = f"Desk {name}"

    def shot(self, step):
        path = self.shot_dir / f"page-account-{self.name}-{len(self.shots):02d}-{step}.png"
        screenshot(self.display, self.window(), path)
        self.shots.append(path)
        return path

    def stop(self):
        (self.shot_dir / f"page-account-{self.name}-output.txt").write_text("\n".join(self.lines) + "\n")
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=20)

    def devices_listed(self):
        """This device's name and the other signed-in devices' names, as the settings Devices screen lists them."""
        self.click('[data-tab="/(tabs)/settings"]')
        self.wait_for('[data-screen="settings"]')
        self.click('[data-action="devices"]')
        self.wait_for('[data-screen="settings-devices"]')
        return self.js("""({
          self: (document.querySelector('[data-screen="settings-devices"] [data-row="self"] .name') || {}).textContent || '',
          others: [...document.querySelectorAll('[data-list="own-devices"] .list-row .name')].map((e) => e.textContent),
        })""")


@pytest.fixture
def two_programs(tmp_path):
    namespaces_permitted("pn65a")
    seg = Segment("pn65a")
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


def test_a_device_of_mine_joins_by_the_typed_code_and_both_list_each_other(two_programs):
    a, b = two_programs
    t0 = time.monotonic()
    for app in (a, b):
        app.wait_line(r"window main: new_core answered ok", timeout=120)
        app.wait_for('[data-screen="welcome"]', timeout=90)
        app.shot("welcome")

    # A makes an account. Its e-mail code needs the account commands and a
    # server; without them the address step says why, and the account stays.
    a.click("button", "Create account")
    a.wait_for('[data-screen="signin"]')
    a.type_into('[data-screen="signin"] input', "a@example.org")
    a.click('[data-screen="signin"] button', "Continue")
    a.until("!!document.querySelector('[data-screen=\"verify\"], [data-screen=\"signin\"] [data-error-note]')", "the code step or its failure")
    a.shot("create-account")
    a.click('[data-frame-nav] [data-nav="home"]')
    a.wait_for('[data-screen="home"]')
    assert a.js("document.querySelector('[data-tab=\"/(tabs)/settings\"]') !== null")

    # A offers; its code is six digits.
    a.click('[data-tab="/(tabs)/settings"]')
    a.click('[data-action="devices"]')
    a.wait_for('[data-screen="settings-devices"]')
    a.shot("devices-before")
    a.click('[data-action="add-device"]')
    a.wait_for('[data-screen="pair"][data-view="offer"]')
    a.until("/^\\d{6}$/.test((document.querySelector('[data-code]') || {}).textContent || '')", "A's code", timeout=60)
    if a.js("!!document.querySelector('.qr-full')"):
        a.shot("offer-qr")
        a.click(".qr-full button", "Close")
    code = a.text("[data-code]").strip()
    a.shot("offer-code")

    # B joins from its welcome screen by that code, once it heard A's offer.
    b.click("button", "I already have an account")
    b.click('[data-action="join"]')
    b.wait_for('[data-screen="pair"][data-view="typed"]')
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
    assert "Waiting for the other device to confirm." in b.text('[data-view="words"]')
    a.click('[data-view="words"] button', "They match — add the device", timeout=15)

    a.wait_for("[data-phase-label]", timeout=60)
    a.until("(document.querySelector('[data-phase-label]') || {}).textContent === 'DEVICE ADDED'", "A's device added", timeout=60)
    a.shot("device-added")
    b.wait_for('[data-screen="home"]', timeout=60)
    b.shot("joined")

    # Both Devices screens list both devices, each itself first. The joined
    # device takes its machine's name once the page can rename it.
    seen = {}
    for app in (a, b):
        deadline = time.monotonic() + 60
        while True:
            seen[app.name] = app.devices_listed()
            if len(seen[app.name]["others"]) == 1 or time.monotonic() > deadline:
                break
            time.sleep(1)
        assert "SIGNED IN ON 2 DEVICES" in app.text('[data-screen="settings-devices"]'), (app.name, seen)
        app.shot("devices-after")
    # (B's own name reaches A with the roster's next change, so A's list is counted, not read.)
    assert seen["A"]["self"] == "Desk A" and len(seen["A"]["others"]) == 1 and seen["B"]["others"] == ["Desk A"], seen
    print(f"joined and listed through the pages in {time.monotonic() - t0:.1f} s; screenshots:",
          *[str(p) for p in a.shots + b.shots], sep="\n  ")

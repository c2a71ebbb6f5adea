"""The real program, twice, sharing one clipboard: instances A and B of
`pellun`, each in a network namespace of its own on one bridged segment,
each with its own Xvfb display, home and data folder, and the test account
server in a namespace of its own. A makes the account on its welcome screen
and B joins it by A's code, through the pages' buttons (xdotool input); both
turn clipboard sync on in their Clipboard tab. A text another program
(xclip) copies on A's display is on B's display and shows in B's tab; a
file copied there as a file list is on B's clipboard, as a placeholder
where B can mount one or else as its staged copy, and reads byte-identical. Screenshots of both windows at each step are kept as test
output. Needs root for `ip netns`."""

import hashlib
import json
import os
import shutil
import subprocess
import time
from pathlib import Path
from urllib.parse import unquote

import pytest

import exits

from netns import Segment, namespaces_permitted
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from test_page_account_netns import EMAIL, SIGNAL_URL, WORDS
from test_page_account_netns import Pellun as AccountPellun
from test_shell_window import PELLUN, screenshot, shots_dir
from xdisplay import start_xvfb

pytestmark = [
    pytest.mark.skipif(not PELLUN, reason="PELLUN must name the built desktop program"),
    pytest.mark.skipif(
        any(shutil.which(t) is None for t in ("Xvfb", "xwininfo", "xdotool", "import", "xclip")),
        reason="needs Xvfb, xwininfo, xdotool, ImageMagick and xclip",
    ),
]

SUBNET = "192.168.87"
SERVER_ADDR = f"{SUBNET}.3"


class Pellun(AccountPellun):
    def shot(self, step):
        path = self.shot_dir / f"page-clipboard-{self.name}-{len(self.shots):02d}-{step}.png"
        screenshot(self.display, self.window(), path)
        self.shots.append(path)
        return path

    def stop(self):
        (self.shot_dir / f"page-clipboard-{self.name}-output.txt").write_text("\n".join(self.lines) + "\n")
        if self.proc:
            exits.terminate(self.proc, f"pellun {self.name}")

    def xclip_env(self):
        return {**os.environ, "DISPLAY": self.display}

    def copy(self, data, target=None):
        """Another program (xclip) owns the clipboard with `data`."""
        args = ["xclip", "-quiet", "-selection", "clipboard", "-i"] + (["-t", target] if target else [])
        p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=self.xclip_env())
        p.stdin.write(data.encode())
        p.stdin.close()
        self.copiers.append(p)

    def paste(self, target=None):
        args = ["xclip", "-o", "-selection", "clipboard"] + (["-t", target] if target else [])
        try:
            out = subprocess.run(args, capture_output=True, timeout=10, env=self.xclip_env())
        except subprocess.TimeoutExpired:
            return None
        return out.stdout.decode(errors="replace") if out.returncode == 0 else None


def names_the_test_server(ns, host):
    """`host` resolves to the test server inside namespace `ns`."""
    folder = Path("/etc/netns") / ns
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "hosts").write_text(f"127.0.0.1 localhost\n{SERVER_ADDR} {host}\n")
    return folder


def wait(fn, what, timeout=60.0):
    end = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        assert time.monotonic() < end, what()
        time.sleep(0.1)


@pytest.fixture
def two_programs(tmp_path, pn_server):
    host = SIGNAL_URL.hostname or ""
    if SIGNAL_URL.scheme != "wss" or not host or host.replace(".", "").isdigit():
        pytest.skip(f"the built-in server address {SIGNAL_URL.geturl()} is not a TLS name a namespace can resolve")
    namespaces_permitted("pn97p")
    seg = Segment("pn97p")
    displays, apps, folders = [], [], []
    try:
        seg.up({"a": f"{SUBNET}.1", "b": f"{SUBNET}.2", "s": SERVER_ADDR})
        server = pn_server(tls_names=[host], netns=seg.ns("s"), host=SERVER_ADDR, port=SIGNAL_URL.port or 443)
        for x in ("a", "b"):
            folders.append(names_the_test_server(seg.ns(x), host))
            displays.append(start_xvfb())
            (tmp_path / x).mkdir()
            app = Pellun(x.upper(), tmp_path / x, displays[-1][1], seg.ns(x), shots_dir(tmp_path))
            app.env["SSL_CERT_FILE"] = server.ca.ca_file
            app.env["PN_LOG"] = "pn=debug,pellun_desktop_lib::clipboard=debug,warn"
            app.copiers = []
            apps.append(app.start())
        yield server, apps
    finally:
        for app in apps:
            for p in getattr(app, "copiers", []):
                if p.poll() is None:
                    p.kill()
                    p.wait()
            app.stop()
        for proc, _ in displays:
            proc.terminate()
            proc.wait(timeout=20)
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
        seg.down()


def make_and_join(server, a, b):
    """A makes the account with the mailed code; B joins it by A's six digits."""
    for app in (a, b):
        app.wait_line(r"window main: new_core answered ok", timeout=120)
        app.wait_for('[data-screen="welcome"]', timeout=90)
    a.click("button", "Create account")
    a.wait_for('[data-screen="signin"]')
    a.type_into('[data-screen="signin"] input', EMAIL)
    a.click('[data-screen="signin"] button', "Continue")
    a.wait_for('[data-screen="verify"]', timeout=60)
    a.type_into('[data-screen="verify"] input', server.control("sent_code", handle=EMAIL, purpose="verify")["code"])
    a.click('[data-screen="verify"] button', "Verify")
    a.wait_for('[data-screen="permissions"]', timeout=60)
    a.click('[data-screen="permissions"] button', "Continue to Pellun")
    a.until("!document.querySelector('[data-screen=\"permissions\"]')", "the permissions screen to go")
    a.open_settings()
    a.click('[data-action="devices"]')
    a.wait_for('[data-screen="settings-devices"]')
    a.click('[data-action="add-device"]')
    a.wait_for('[data-screen="pair"][data-view="offer"]')
    a.until("/^\\d{6}$/.test((document.querySelector('[data-code]') || {}).textContent || '')", "A's code", timeout=60)
    if a.js("!!document.querySelector('.qr-full')"):
        a.click(".qr-full button", "Close")
    code = a.text("[data-code]").strip()
    b.click("button", "I already have an account")
    b.click('[data-action="join"]')
    b.wait_for('[data-screen="pair"][data-view="typed"]')
    b.wait_for('[data-list="enroll-offers"] .list-row', timeout=60)
    b.type_into('[data-view="typed"] input', code)
    b.click('[data-view="typed"] button', "Join")
    words = {}
    for app in (a, b):
        app.wait_for('[data-screen="pair"][data-view="words"]', timeout=60)
        words[app.name] = app.js(WORDS)
    assert len(words["A"]) == 6 and words["A"] == words["B"], words
    a.click('[data-view="words"] button', "They match — add the device", timeout=15)
    b.click('[data-view="words"] button', "They match — join the account", timeout=15)
    a.until("(document.querySelector('[data-phase-label]') || {}).textContent === 'DEVICE ADDED'", "A's device added",
            timeout=60)
    b.wait_for('[data-screen="home"]', timeout=60)


def open_clipboard_tab(app):
    for attempt in range(3):
        app.click('[data-tab="/(tabs)/clipboard"]')
        try:
            app.wait_for('[data-screen="clipboard"]', timeout=10 if attempt < 2 else 30)
            return
        except AssertionError:
            if attempt == 2:
                raise


def test_a_text_and_a_file_copied_on_one_program_are_on_the_others_clipboard(two_programs, tmp_path):
    server, (a, b) = two_programs
    make_and_join(server, a, b)
    for app in (a, b):
        open_clipboard_tab(app)
        app.click('[data-clip-off] button', "Turn on clipboard sync")
        app.wait_for('[data-screen="clipboard"] .caption.end', timeout=30)
        app.shot("sync-on")
    # Each window keeps the pointer, and so the focus, that the clicks gave it.

    # The two see each other on the LAN once their discovery has run: a text
    # copied before then reaches B when A's back-fill finds it.
    a.copy("hello from a")
    wait(lambda: b.paste() == "hello from a", lambda: (b.paste(), b.tail()), timeout=120)
    b.until("[...document.querySelectorAll('[data-screen=\"clipboard\"] [data-clip] .clip-content')]"
            ".some((e) => e.textContent === 'hello from a')", "the text in B's Clipboard tab", timeout=30)
    b.shot("text-shown")

    f = a.root / "report.bin"
    data = os.urandom(300_000)
    f.write_bytes(data)
    a.copy(f"file://{f}\r\n", target="text/uri-list")
    listed = wait(lambda: (b.paste("text/uri-list") or "").startswith("file://") and b.paste("text/uri-list"),
                  lambda: (b.paste("TARGETS"), b.tail()), timeout=120)
    [uri] = [line for line in listed.split("\r\n") if line]
    offered = unquote(uri[len("file://"):])
    assert offered.endswith("/report.bin") and offered != str(f), offered
    if "/pellun/Clipboard/" in offered:
        # A placeholder in B's own mount namespace; reads in the first 1.5 s
        # after the offer are a clipboard manager's and refused.
        time.sleep(1.6)
        got = subprocess.run(["nsenter", "-t", str(b.proc.pid), "-m", "cat", offered], capture_output=True,
                             timeout=120).stdout
    else:
        got = open(offered, "rb").read()  # fetched first and staged
    assert hashlib.sha256(got).hexdigest() == hashlib.sha256(data).hexdigest()
    b.until("[...document.querySelectorAll('[data-screen=\"clipboard\"] [data-clip] .clip-content')]"
            ".some((e) => e.textContent.includes('report.bin'))", "the file clip in B's Clipboard tab", timeout=30)
    b.shot("file-shown")
    print("a text and a file reached B's clipboard; screenshots:", *[str(p) for p in a.shots + b.shots], sep="\n  ")

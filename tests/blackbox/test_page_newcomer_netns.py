"""A newcomer's road through the real program: programs of `pellun`, each
in a network namespace of its own on one bridged segment, each with its own
Xvfb display, home and data folder, and the test account server in a
namespace of its own that tells the heartbeats who is online, as a deployed
server does. Every account is made through the pages and every step is a
press or keys typed on the program's own display (xdotool); the test hook
only reads the pages.

The first test: A and B, both running from their first launch, make their
accounts; A asks B to be friends and B's Friends screen lists the request
without a restart; B accepts and A's list shows B; A sends B a file while B
shows A none of its devices, which B accepts on its pop-up and finds in its
download folder (the time from the first launch to that file is printed);
B shows A its device and A's next file reaches it there too. Both
Activity lists and A's friend screen name the other. B is closed: A's
Friends and Home screens both say B is offline, and A's next send, after
nobody answered it, is offered to B's mailbox; A leaves it there, and B,
started again, finds it in Activity and downloads it, with no offer card
for the same files.

The second test: C recovers A's account with its phrase and A's devices list
shows C on the LAN within 10 s of C's home screen; C chooses another download
folder and the next file A sends it lands there.

Screenshots of every window at each step are kept as test output. Needs root
for `ip netns`."""

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

import exits
from netns import Segment, namespaces_permitted
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from test_page_account_netns import PHRASE, SIGNAL_URL, press_in_dialog
from test_page_account_netns import Pellun as AccountPellun
from test_page_friends_netns import digest, open_friends, press_until, share_my_device_with
from test_page_nearby_netns import choose_in_file_chooser
from test_shell_window import PELLUN, screenshot, shots_dir, wait_for, windows_named
from xdisplay import start_xvfb

pytestmark = [
    pytest.mark.skipif(not PELLUN, reason="PELLUN must name the built desktop program"),
    pytest.mark.skipif(
        any(shutil.which(t) is None for t in ("Xvfb", "xwininfo", "xdotool", "import")),
        reason="needs Xvfb, xwininfo, xdotool and ImageMagick",
    ),
]

SUBNET = "192.168.116"
# The status lines of B's rows on A's Home: B goes by the address A typed to add B.
BOB_ON_HOME = ("[...document.querySelectorAll('[data-list=\"devices\"] [data-key]')]"
               ".filter((r) => (r.querySelector('.name') || {}).textContent === 'bob@example.org')"
               ".map((r) => (r.querySelector('.sub') || {}).textContent)")
SERVER_ADDR = f"{SUBNET}.3"
ADDRS = {"a": f"{SUBNET}.1", "b": f"{SUBNET}.2", "c": f"{SUBNET}.4"}


class Pellun(AccountPellun):
    def shot(self, step):
        path = self.shot_dir / f"page-newcomer-{self.name}-{len(self.shots):02d}-{step}.png"
        screenshot(self.display, self.window(), path)
        self.shots.append(path)
        return path

    def stop(self):
        (self.shot_dir / f"page-newcomer-{self.name}-output.txt").write_text("\n".join(self.lines) + "\n")
        if self.proc:
            exits.terminate(self.proc, f"pellun {self.name}")

    def downloads(self):
        return self.root / "data" / "pellun" / "downloads"


def hosts_for(ns, host):
    folder = Path("/etc/netns") / ns
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "hosts").write_text(f"127.0.0.1 localhost\n{SERVER_ADDR} {host}\n")
    return folder


def programs(tmp_path, pn_server, names, tag):  # noqa: F811
    host = SIGNAL_URL.hostname or ""
    if SIGNAL_URL.scheme != "wss" or not host or host.replace(".", "").isdigit():
        pytest.skip(f"the built-in server address {SIGNAL_URL.geturl()} is not a TLS name a namespace can resolve")
    namespaces_permitted(tag)
    seg = Segment(tag)
    displays, apps, folders = [], [], []
    try:
        seg.up({**{x: ADDRS[x] for x in names}, "s": SERVER_ADDR})
        server = pn_server(tls_names=[host], netns=seg.ns("s"), host=SERVER_ADDR, port=SIGNAL_URL.port or 443)
        server.control("presence", on=True)
        for x in names:
            folders.append(hosts_for(seg.ns(x), host))
            displays.append(start_xvfb())
            (tmp_path / x).mkdir()
            app = Pellun(x.upper(), tmp_path / x, displays[-1][1], seg.ns(x), shots_dir(tmp_path))
            app.env["SSL_CERT_FILE"] = server.ca.ca_file
            apps.append(app)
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


@pytest.fixture
def two_newcomers(tmp_path, pn_server):  # noqa: F811
    yield from programs(tmp_path, pn_server, ("a", "b"), "pn116f")


@pytest.fixture
def own_devices(tmp_path, pn_server):  # noqa: F811
    yield from programs(tmp_path, pn_server, ("a", "c"), "pn116r")


def started(app, mark=0):
    app.start()
    app.wait_line(r"window main: new_core answered ok", timeout=120, start=mark)


def create_account(app, server, email, keep_phrase=False):
    """Welcome, "Create account", the address, the code the server sent it,
    the permissions screen, the recovery phrase it then shows ("Done", or
    left open with `keep_phrase`): home."""
    app.wait_for('[data-screen="welcome"]', timeout=90)
    app.press_until("button", "Create account", '[data-screen="signin"]')
    app.type_into('[data-screen="signin"] input', email)
    app.press_until('[data-screen="signin"] button', "Continue", '[data-screen="verify"]', timeout=60)
    app.type_into('[data-screen="verify"] input', server.control("sent_code", handle=email, purpose="verify")["code"])
    app.press_until('[data-screen="verify"] button', "Verify", '[data-screen="permissions"]', timeout=60)
    app.leave_permissions()
    app.wait_for('[data-screen="recovery-phrase"]', timeout=60)
    if not keep_phrase:
        press_until(app, '[data-screen="recovery-phrase"] [data-action="done"]', '[data-screen="home"]')
    app.until("!document.querySelector('[data-banner=\"offline\"]')", f"{app.name} to be online", timeout=90)


def send_from_friend_screen(app, account, path):
    """Friends, the friend, "Send a transfer", Files, the file in the chooser, Send."""
    open_friends(app)
    press_until(app, f'[data-list="friends"] [data-friend="{account}"]', '[data-screen="friend"]')
    press_until(app, '[data-screen="friend"] [data-action="send"]', '[data-screen="compose"]')
    press_until(app, '[data-screen="compose"] .list-row', lambda: windows_named(app.display, "Choose files"), text="Files")
    choose_in_file_chooser(app.display, path)
    app.wait_for('[data-screen="files"] [data-list="files"] .list-row', timeout=60)
    app.click('[data-screen="files"] [data-action="send"]')


def test_two_newcomers_befriend_and_send_and_a_closed_friend_finds_it_in_the_mailbox(two_newcomers):
    server, (a, b) = two_newcomers
    t0 = time.monotonic()
    started(a)
    started(b)
    create_account(a, server, "ann@example.org")
    create_account(b, server, "bob@example.org")
    b.shot("home")

    # B keeps its Friends screen open while A asks.
    open_friends(b)
    open_friends(a)
    a.click('[data-screen="friends"] [data-action="add"]')
    a.wait_for('[data-screen="friend-add"]')
    a.type_into('[data-screen="friend-add"] input', "bob@example.org")
    a.click('[data-action="send-request"]')
    a.wait_for('[data-screen="friends"]', timeout=60)
    [asked] = [json.loads(e["body"]["text"]) for e in server.requests() if e.get("path") == "/api/v1/friends/request"]
    b_id = asked["to_account"]

    # B sees it without a restart, and accepts.
    b.wait_for('[data-list="requests"] [data-request]', timeout=60)
    a_id = b.js("document.querySelector('[data-list=\"requests\"] [data-request]').dataset.request")
    b.shot("request-arrived")
    b.click(f'[data-request="{a_id}"] [data-action="accept"]')
    b.until(f"!!document.querySelector('[data-list=\"friends\"] [data-friend=\"{a_id}\"]')", "A among B's friends")
    # A's list follows without a press.
    a.until(f"!!document.querySelector('[data-list=\"friends\"] [data-friend=\"{b_id}\"]')", "B among A's friends",
            timeout=90)
    a.shot("friends")

    # B shows A none of its devices yet: A's send goes to B's account, B
    # accepts on its pop-up, and the file follows the device that accepted.
    outbox = a.root / "outbox"
    outbox.mkdir()
    first = outbox / "first.bin"
    first.write_bytes(os.urandom(512 * 1024 + 3))
    send_from_friend_screen(a, b_id, first)
    wait_for(lambda: windows_named(a.display, "Sent"), timeout=60, what="A told the send waits for B")
    press_in_dialog(a.display, "Sent")
    b.wait_for('[data-overlay="incoming-popup"] [data-offer] [data-action="accept"]', timeout=90)
    b.shot("offer")
    press_until(b, '[data-overlay="incoming-popup"] [data-offer] [data-action="accept"]', '[data-screen="progress"]')
    landed = b.downloads() / first.name
    wait_for(lambda: landed.exists() and digest(landed) == digest(first), timeout=180, what="the first file on B")
    first_file_secs = time.monotonic() - t0
    b.shot("first-file")

    # B shows A its device; A's next send goes to it.
    share_my_device_with(b, a_id)
    direct = outbox / "direct.bin"
    direct.write_bytes(os.urandom(300 * 1024 + 5))
    send_from_friend_screen(a, b_id, direct)
    b.wait_for('[data-overlay="incoming-popup"] [data-offer] [data-action="accept"]', timeout=90)
    press_until(b, '[data-overlay="incoming-popup"] [data-offer] [data-action="accept"]', '[data-screen="progress"]')
    arrived = b.downloads() / direct.name
    wait_for(lambda: arrived.exists() and digest(arrived) == digest(direct), timeout=180, what="the shared-device file on B")

    # Both lists name the other, and A's friend screen lists what went to B.
    press_until(a, '[data-tab="/(tabs)/activity"]', '[data-screen="activity"]')
    a.until("[...document.querySelectorAll('[data-screen=\"activity\"] .list-row .sub')]"
            ".some((e) => e.textContent.startsWith('To bob'))", "A's record naming B", timeout=60)
    open_friends(a)
    press_until(a, f'[data-list="friends"] [data-friend="{b_id}"]', '[data-screen="friend"]')
    a.until("[...document.querySelectorAll('[data-list=\"recent\"] .name')].some((e) => e.textContent.startsWith('Sent · 1 file'))",
            "the send under RECENT", timeout=60)
    a.shot("friend-recent")

    # B closes. A's Friends and Home both say so once the server stops
    # calling B present.
    b.stop()
    open_friends(a)
    a.until(f"(document.querySelector('[data-friend=\"{b_id}\"]') || {{}}).textContent?.includes('Offline')",
            "B offline on A's friends screen", timeout=150)
    press_until(a, '[data-frame-nav] [data-nav="home"]', '[data-screen="home"]')
    status = a.until(f"{BOB_ON_HOME}.join(' | ')", "B's row on A's home screen", timeout=30)
    assert "Online" not in status, status
    a.shot("friend-offline")

    # Nobody answers A's next send: A is offered B's mailbox and leaves it there.
    later = outbox / "later.bin"
    later.write_bytes(os.urandom(200 * 1024 + 11))
    send_from_friend_screen(a, b_id, later)
    a.wait_for('[data-overlay="delivery-failed"]', timeout=120)
    shown = a.text('[data-overlay="delivery-failed"]')
    assert "COULD NOT DELIVER DIRECTLY" in shown and "We could not reach bob" in shown, shown
    assert "expired" not in a.text('[data-screen="progress"]'), a.text('[data-screen="progress"]')
    a.shot("delivery-failed")
    press_until(a, '[data-overlay="delivery-failed"] [data-action="mailbox"]', lambda: windows_named(a.display, "Left in the mailbox"))
    press_in_dialog(a.display, "Left in the mailbox")
    [item] = [json.loads(e["answer"]["text"])["item_id"] for e in server.requests()
              if e.get("method") == "POST" and e.get("path") == "/api/v1/mailbox"]

    # B, started again, finds it in Activity and downloads it; the offer of the same files is gone.
    mark = len(b.lines)
    started(b, mark)
    b.wait_for('[data-screen="home"]', timeout=90)
    press_until(b, '[data-tab="/(tabs)/activity"]', '[data-screen="activity"]')
    b.wait_for(f'[data-screen="activity"] [data-item="{item}"]', timeout=90)
    press_until(b, f'[data-screen="activity"] [data-item="{item}"]', '[data-screen="activity-detail"][data-kind="mailbox"]')
    press_until(b, '[data-screen="activity-detail"] [data-action="download"]', lambda: windows_named(b.display, "Downloaded"))
    press_in_dialog(b.display, "Downloaded")
    fetched = b.downloads() / later.name
    wait_for(lambda: fetched.exists() and digest(fetched) == digest(later), timeout=60, what="the mailed file on B")
    assert not b.js("!!document.querySelector('[data-offer]')"), "B was asked for the mailed files again"
    b.shot("mailbox-downloaded")
    print(f"first launch to the first file from a friend: {first_file_secs:.0f} s")


def choose_folder(display, path):
    """The native folder chooser: the location field, the folder's path, Enter,
    and Select once it stands in that folder."""
    env = {**os.environ, "DISPLAY": display}
    xdo = lambda *a: subprocess.run(["xdotool", *a], env=env, check=True, timeout=30,  # noqa: E731
                                    capture_output=True, text=True).stdout
    wid = xdo("search", "--sync", "--onlyvisible", "--name", "^Choose a folder$").split()[0]
    time.sleep(1.0)
    for attempt in range(3):
        xdo("windowfocus", "--sync", wid)
        xdo("key", "--clearmodifiers", "ctrl+l")
        time.sleep(0.5)
        xdo("key", "--clearmodifiers", "ctrl+a")
        xdo("type", "--delay", "20", str(path) + "/")
        time.sleep(0.5)
        xdo("key", "Return")
        time.sleep(1.0)
        if windows_named(display, "Choose a folder"):
            xdo("key", "--clearmodifiers", "alt+s")
        try:
            wait_for(lambda: not windows_named(display, "Choose a folder"), timeout=15, what="the folder chooser to close")
            return
        except AssertionError:
            if attempt == 2:
                raise


def test_a_recovered_device_shows_on_the_lan_and_a_new_download_folder_takes_the_next_file(own_devices):
    server, (a, c) = own_devices
    started(a)
    started(c)
    create_account(a, server, "ann@example.org", keep_phrase=True)

    # A's twelve words, as the user reads them off the screen it shows next.
    a.click('[data-screen="recovery-phrase"] button', "Reveal phrase")
    a.until(f"!{PHRASE}.includes('•••••')", "A's twelve words", timeout=60)
    phrase = a.js(PHRASE)
    a.click('[data-screen="recovery-phrase"] [data-action="done"]')
    a.open_settings()
    a.press_until('[data-action="devices"]', None, '[data-screen="settings-devices"]')

    # C brings the account back onto itself.
    c.wait_for('[data-screen="welcome"]', timeout=90)
    c.click("button", "I already have an account")
    c.press_until('[data-action="recover"]', None, '[data-screen="recover"]')
    c.type_into('[data-screen="recover"] input[type="email"]', "ann@example.org")
    c.press_until('[data-screen="recover"] button', "Send recovery code", '#recover-words', timeout=60)
    c.type_into("#recover-code", server.control("sent_code", handle="ann@example.org", purpose="recovery")["code"])
    c.type_into("#recover-words", " ".join(phrase))
    c.press_until('[data-screen="recover"] button', "Recover account", '[data-screen="permissions"]', timeout=60)
    c.leave_permissions()
    c.wait_for('[data-screen="home"]', timeout=60)
    recovered_at = time.monotonic()
    c.shot("recovered")

    # A sees C on the LAN without anyone restarting anything.
    rows = []
    while time.monotonic() - recovered_at < 10:
        rows = a.js("[...document.querySelectorAll('[data-list=\"own-devices\"] .list-row')].map((e) => e.textContent)")
        if any("Online · LAN" in r for r in rows):
            break
        time.sleep(0.5)
    seen_after = time.monotonic() - recovered_at
    a.shot("recovered-device-seen")
    assert any("Online · LAN" in r for r in rows), (rows, seen_after)

    # C's received files go elsewhere from now on.
    elsewhere = c.root / "home" / "Received"
    elsewhere.mkdir()
    c.open_settings()
    c.press_until('[data-screen="settings"] [data-action="storage"]', None, '[data-screen="storage"]')
    press_until(c, '[data-screen="storage"] button', lambda: windows_named(c.display, "Choose a folder"), text="Change folder")
    choose_folder(c.display, elsewhere)
    c.until(f"(document.querySelector('[data-screen=\"storage\"]') || {{}}).textContent?.includes({json.dumps(str(elsewhere))})",
            "the new folder on C's storage screen", timeout=30)
    c.shot("folder-changed")

    # A sends C a file; it lands in the new folder, not the old one.
    outbox = a.root / "outbox"
    outbox.mkdir()
    sent = outbox / "to-c.bin"
    sent.write_bytes(os.urandom(300 * 1024 + 5))
    press_until(a, '[data-frame-nav] [data-nav="home"]', '[data-screen="home"]')
    press_until(a, '[data-list="devices"] .list-row', '[data-screen="device"]', text="Desk C")
    assert "Linux" in a.text('[data-screen="device"]'), "C's system, as C published it"
    press_until(a, '[data-screen="device"] button', '[data-screen="compose"]', text="Send files")
    press_until(a, '[data-screen="compose"] .list-row', lambda: windows_named(a.display, "Choose files"), text="Files")
    choose_in_file_chooser(a.display, sent)
    a.wait_for('[data-screen="files"] [data-list="files"] .list-row', timeout=60)
    a.click('[data-screen="files"] [data-action="send"]')
    there = elsewhere / sent.name

    def arrived():
        # A consent card, if C's page asks, is answered as a user would.
        if c.js("!!document.querySelector('[data-overlay] [data-action=\"accept\"]')"):
            c.click('[data-overlay] [data-action="accept"]')
        return there.exists() and digest(there) == digest(sent)

    wait_for(arrived, timeout=120, what="the file in C's new folder")
    assert not (c.downloads() / sent.name).exists()
    c.shot("received-in-new-folder")
    print(f"the recovered device was on A's LAN list {seen_after:.1f} s after its home screen")

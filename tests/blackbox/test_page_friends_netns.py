"""The real program, twice, for friends and groups: instances A and B of
`pellun`, each in a network namespace of its own on one bridged segment,
each with its own Xvfb display, home and data folder, and the test account
server in a namespace of its own. Both accounts are made beforehand through
pn-headless over the very data folders (B claims the name "bea"); then only
the pages' buttons are pressed, with real input events (xdotool). A adds
"bea" on its add-friend screen; B, started once the request is out, accepts
it under pending requests; both friend lists show the other. A makes a
group with B in the group editor, and both group lists show it. With B
closed, A sends the group a file from the group screen: B is offline to A,
so it is left in B's mailbox; B, started again, finds it on the group
screen and declines it unopened from its detail. Each then shows the other
its device on the friend's privacy switches and, with the server's
heartbeat telling A that B is online, A's next group send is an offer; B
accepts it on the group screen and the file lands byte-identical in B's
download folder. B runs on a session bus of its own with a notification
server of the test's: with another window in front of B's, the offer is
told through a desktop notification.
Screenshots of both windows at each step are kept as test output.

The page talks to its built-in server address (PN_PAGE_SIGNAL_URL), which
inside the programs' namespaces resolves to the test server, as in
test_page_account_netns.py. Needs root for `ip netns`."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

import exits

from headless import Headless
from netns import Segment, namespaces_permitted
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from pathlib import Path

from test_page_account_netns import SIGNAL_URL, press_in_dialog
from test_page_account_netns import Pellun as AccountPellun
from test_page_nearby_netns import choose_in_file_chooser
from test_shell_window import screenshot
from test_shell_window import PELLUN, shots_dir, wait_for, window_info, windows_named
from xdisplay import start_xvfb

pytestmark = [
    pytest.mark.skipif(not PELLUN, reason="PELLUN must name the built desktop program"),
    pytest.mark.skipif(not os.environ.get("PN_HEADLESS"), reason="PN_HEADLESS must name the built pn-headless"),
    pytest.mark.skipif(
        any(shutil.which(t) is None for t in ("Xvfb", "xwininfo", "xdotool", "import")),
        reason="needs Xvfb, xwininfo, xdotool and ImageMagick",
    ),
]

SUBNET = "192.168.85"
SERVER_ADDR = f"{SUBNET}.3"


class Pellun(AccountPellun):
    """The account test's program, its screenshots and output under names of this test."""

    def shot(self, step):
        path = self.shot_dir / f"page-friends-{self.name}-{len(self.shots):02d}-{step}.png"
        screenshot(self.display, self.window(), path)
        self.shots.append(path)
        return path

    def stop(self):
        (self.shot_dir / f"page-friends-{self.name}-output.txt").write_text("\n".join(self.lines) + "\n")
        if self.proc:
            exits.terminate(self.proc, f"pellun {self.name}")


def names_the_test_server(ns, host):
    """`host` resolves to the test server inside namespace `ns`."""
    folder = Path("/etc/netns") / ns
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "hosts").write_text(f"127.0.0.1 localhost\n{SERVER_ADDR} {host}\n")
    return folder


def make_account(app, name, handle=None):
    """The account a user would have made, through pn-headless over the
    program's own data folder and keys, before the program starts."""
    host = Headless(os.environ["PN_HEADLESS"], app.env, prefix=("ip", "netns", "exec", app.ns))
    try:
        def ok(cmd, args=None):
            reply = host.call(cmd, args, timeout=120)
            assert reply["ok"] is True, (cmd, reply)
            return reply["value"]
        ok("new_core", {"downloadDir": None})
        ok("create_account", {"displayName": name})
        ok("set_server_url", {"url": SIGNAL_URL.geturl()})
        ok("register_with_server")
        if handle:
            ok("claim_username", {"handle": handle})
        return ok("get_account_id")
    finally:
        host.close()


HERE = Path(__file__).resolve().parent

FOCUS_THIEF = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
w = Gtk.Window(title="pn-focus-thief")
w.set_default_size(120, 80)
w.show_all()
Gtk.main()
"""


def notifications_for(app, root, procs):
    """A session bus for `app` with the test's notification server on it;
    the file its notifications are written to."""
    # A socket file of its own in /tmp: a path under a deep test folder can pass
    # what a socket address holds, and an abstract one stays in its network namespace.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:dir=/tmp"],
                           stdout=subprocess.PIPE, text=True)
    procs.append(bus)
    address = bus.stdout.readline().strip()
    log = root / "notifications.jsonl"
    server = subprocess.Popen([sys.executable, str(HERE / "fake_notifications.py"), str(log)], stdout=subprocess.PIPE,
                              text=True, env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address})
    procs.append(server)
    assert server.stdout.readline().strip() == "ready"
    app.env["DBUS_SESSION_BUS_ADDRESS"] = address
    return log


def notifications(log):
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def another_window_in_front(app, procs):
    """A window of another program on `app`'s display takes the input focus."""
    thief = subprocess.Popen([sys.executable, "-c", FOCUS_THIEF], env={**os.environ, "DISPLAY": app.display})
    procs.append(thief)
    def shown():
        return [w for w in windows_named(app.display, "pn-focus-thief") if window_info(app.display, w)[0] == "IsViewable"]
    wid = wait_for(shown, timeout=60, what="the other window")[0]
    app.xdo("windowfocus", wid)
    return thief


@pytest.fixture
def two_programs(tmp_path, pn_server):
    host = SIGNAL_URL.hostname or ""
    if SIGNAL_URL.scheme != "wss" or not host or host.replace(".", "").isdigit():
        pytest.skip(f"the built-in server address {SIGNAL_URL.geturl()} is not a TLS name a namespace can resolve")
    namespaces_permitted("pn92f")
    seg = Segment("pn92f")
    displays, apps, folders, procs = [], [], [], []
    try:
        seg.up({"a": f"{SUBNET}.1", "b": f"{SUBNET}.2", "s": SERVER_ADDR})
        server = pn_server(tls_names=[host], netns=seg.ns("s"), host=SERVER_ADDR, port=SIGNAL_URL.port or 443)
        for x in ("a", "b"):
            folders.append(names_the_test_server(seg.ns(x), host))
            displays.append(start_xvfb())
            (tmp_path / x).mkdir()
            app = Pellun(x.upper(), tmp_path / x, displays[-1][1], seg.ns(x), shots_dir(tmp_path))
            app.env["SSL_CERT_FILE"] = server.ca.ca_file
            if x == "b":
                app.notifications = notifications_for(app, tmp_path / x, procs)
            app.procs = procs
            apps.append(app)
        yield server, apps
    finally:
        for app in apps:
            app.stop()
        for proc in reversed(procs):
            proc.terminate()
            proc.wait(timeout=20)
        for proc, _ in displays:
            proc.terminate()
            proc.wait(timeout=20)
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
        seg.down()


def open_friends(app):
    app.open_settings()
    app.click('[data-screen="settings"] [data-action="friends"]')
    app.wait_for('[data-screen="friends"]')


def press_until(app, selector, shows, text=None):
    """Presses `selector` until `shows` holds (a selector, or a callable):
    a press that lands while the page is still being laid out can be lost,
    and a user would press again. Nothing is pressed once it holds."""
    def held():
        return shows() if callable(shows) else app.js(f"!!document.querySelector({json.dumps(shows)})")
    for attempt in range(4):
        if held():
            return
        try:
            app.click(selector, text, timeout=60)
        except AssertionError:
            # Gone from under the pointer: the press before may have landed late.
            if held():
                return
            raise
        deadline = time.monotonic() + (10 if attempt < 3 else 45)
        while time.monotonic() < deadline:
            if held():
                return
            time.sleep(0.25)
    app.shot("press-lost")
    raise AssertionError(f"{app.name}: pressing {selector} never led to {shows}; output:\n{app.tail()}")


def share_my_device_with(app, friend):
    """The friend's privacy switches: this device shown to them, saved."""
    open_friends(app)
    press_until(app, f'[data-list="friends"] [data-friend="{friend}"]', '[data-screen="friend"]')
    press_until(app, '[data-screen="friend"] [data-action="privacy"]', '[data-part="privacy"]')
    app.wait_for('[data-part="privacy"] [data-note="summary"]', timeout=60)
    [device] = app.js("[...document.querySelectorAll('[data-part=\"privacy\"] [data-device]')].map((e) => e.dataset.device)")
    app.click(f'[data-part="privacy"] [data-device="{device}"] input')
    app.until(f"document.querySelector('[data-part=\"privacy\"] [data-device=\"{device}\"] input').checked",
              "the device switched on")
    app.click('[data-action="save-visibility"]')
    app.wait_for('[data-part="privacy"] [data-note="saved"]', timeout=60)
    app.shot("privacy-saved")
    return device


def send_to_group(app, gid, path):
    """The group screen's "Send files": the file chosen in the native chooser; the outcome line."""
    open_group(app, gid)
    mark = app.text('[data-note="send-summary"]')
    press_until(app, '[data-screen="group"] [data-action="send-files"]',
                lambda: windows_named(app.display, "Choose files"))
    choose_in_file_chooser(app.display, path)
    return app.until(f"((t) => t !== {json.dumps(mark)} && t)"
                     "((document.querySelector('[data-note=\"send-summary\"]') || {}).textContent || '')",
                     "the group send's outcome", timeout=120)


def open_group(app, gid):
    """The groups tab, then the group's row."""
    press_until(app, '[data-tab="/(tabs)/groups"]', '[data-screen="groups"]')
    app.wait_for(f'[data-group="{gid}"]', timeout=60)
    press_until(app, f'[data-group="{gid}"]', '[data-screen="group"]')


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def friend_names(app):
    return app.js("[...document.querySelectorAll('[data-list=\"friends\"] [data-friend] .name')].map((e) => e.textContent)")


def test_a_friend_added_by_handle_accepts_and_a_group_is_made_with_them(two_programs):
    server, (a, b) = two_programs
    a_id = make_account(a, "Desk A")
    b_id = make_account(b, "Desk B", handle="bea")

    a.start()
    a.wait_line(r"window main: new_core answered ok", timeout=120)
    a.wait_for('[data-screen="home"]', timeout=90)
    open_friends(a)
    a.click('[data-screen="friends"] [data-action="add"]')
    a.wait_for('[data-screen="friend-add"]')
    a.type_into('[data-screen="friend-add"] input', "bea")
    a.shot("add-friend")
    a.click('[data-action="send-request"]')
    a.wait_for('[data-screen="friends"]', timeout=60)
    sent = [json.loads(e["body"]["text"]) for e in server.requests() if e.get("path") == "/api/v1/friends/request"]
    assert [s["to_account"] for s in sent] == [b_id], sent

    b.start()
    b.wait_line(r"window main: new_core answered ok", timeout=120)
    b.wait_for('[data-screen="home"]', timeout=90)
    open_friends(b)
    b.wait_for(f'[data-request="{a_id}"]', timeout=60)
    b.shot("pending-request")
    b.click(f'[data-request="{a_id}"] [data-action="accept"]')
    b.until(f"!!document.querySelector('[data-list=\"friends\"] [data-friend=\"{a_id}\"]')", "A among B's friends")
    b.shot("friends")

    # A asks the server again and finds B.
    a.click('[data-screen="friends"] [data-action="refresh"]')
    a.until(f"!!document.querySelector('[data-list=\"friends\"] [data-friend=\"{b_id}\"]')", "B among A's friends",
            timeout=60)
    assert len(friend_names(a)) == 1, friend_names(a)
    a.shot("friends")

    # A's group with B, from the editor.
    a.click('[data-tab="/(tabs)/groups"]')
    a.wait_for('[data-screen="groups"]')
    a.click('[data-action="new-group"]')
    a.wait_for('[data-screen="group-edit"]')
    a.type_into('[data-screen="group-edit"] input.field', "Studio")
    a.click(f'[data-pick="{b_id}"] input')
    a.until(f"document.querySelector('[data-pick=\"{b_id}\"] input').checked", "B picked")
    a.shot("group-editor")
    a.click('[data-action="save"]', "Create group")
    a.until("!!document.querySelector('[data-screen=\"groups\"] [data-list=\"groups\"] [data-group]')", "A's group",
            timeout=60)
    a.shot("groups")
    [group] = [e for e in server.requests() if e.get("path") == "/api/v1/groups" and e.get("method") == "POST"]
    gid = json.loads(group["answer"]["text"])["group_id"]
    a.click(f'[data-group="{gid}"]')
    a.wait_for('[data-screen="group"]')
    members = a.js("[...document.querySelectorAll('[data-list=\"members\"] .name')].map((e) => e.textContent)")
    assert len(members) == 2 and members[0] == "You", members
    a.shot("group")

    # B sees it on its own groups tab, which asks the server when it opens.
    b.click('[data-tab="/(tabs)/groups"]')
    b.until(f"!!document.querySelector('[data-group=\"{gid}\"]')", "the group on B", timeout=60)
    assert "2 members" in b.text(f'[data-group="{gid}"]')
    b.shot("groups")

    outbox = a.root / "outbox"
    outbox.mkdir()
    parked, live = outbox / "for-later.bin", outbox / "live.bin"
    parked.write_bytes(os.urandom(300 * 1024 + 7))
    live.write_bytes(os.urandom(2 * 1024 * 1024 + 13))

    # B closed, and offline to A (which knows none of B's devices yet): the
    # group's file waits in B's mailbox.
    b.stop()
    summary = send_to_group(a, gid, parked)
    assert summary == "1 waiting for them to come back", summary
    a.shot("group-sent-to-mailbox")
    [upload] = [e for e in server.requests() if e.get("method") == "POST" and e.get("path") == "/api/v1/mailbox"]
    item = json.loads(upload["answer"]["text"])["item_id"]

    # B, started again, finds it in the group's room and declines it unopened.
    mark = len(b.lines)
    b.start()
    b.wait_line(r"window main: new_core answered ok", timeout=120, start=mark)
    b.wait_for('[data-screen="home"]', timeout=90)
    open_group(b, gid)
    b.wait_for(f'[data-list="room-mailbox"] [data-item="{item}"]', timeout=90)
    b.shot("group-mailbox")
    press_until(b, f'[data-list="room-mailbox"] [data-item="{item}"]', '[data-screen="activity-detail"][data-kind="mailbox"]')
    assert "Decline and delete it unopened" in b.text('[data-screen="activity-detail"]')
    b.shot("mailbox-detail")
    press_until(b, '[data-screen="activity-detail"] [data-action="decline"]',
                lambda: windows_named(b.display, "Decline this delivery?"))
    press_in_dialog(b.display, "Decline this delivery?")
    b.wait_for('[data-screen="group"]', timeout=60)
    b.until(f"!document.querySelector('[data-item=\"{item}\"]')", "the declined item gone from B's group")
    b.shot("mailbox-declined")
    done = [e for e in server.requests() if e.get("path") == f"/api/v1/mailbox/{item}/complete"]
    assert [e["status"] for e in done] == [204], done
    # Unopened: B never read a block of it.
    assert not [e for e in server.requests()
                if e.get("method") == "GET" and (e.get("path") or "").startswith(f"/api/v1/mailbox/{item}/blocks")]

    # Each shows the other the device it runs on (only then can either
    # tell the other's device on the network).
    b_device = share_my_device_with(b, a_id)
    a_device = share_my_device_with(a, b_id)
    shown = {e["path"]: json.loads(e["body"]["text"])["device_ids"] for e in server.requests()
             if e.get("method") == "PUT" and (e.get("path") or "").endswith("/device-acl")}
    assert shown == {f"/api/v1/friends/{a_id}/device-acl": [b_device],
                     f"/api/v1/friends/{b_id}/device-acl": [a_device]}, shown

    # The server's heartbeat answers say each is online (whichever device asks next takes one).
    online = [{"account": b_id, "online": True}, {"account": a_id, "online": True}]
    server.control("ping_script", answers=[{"friend_presence": online}] * 8)
    open_friends(a)
    a.until(f"(document.querySelector('[data-friend=\"{b_id}\"]') || {{}}).textContent?.includes('Online')",
            "B online on A's friends screen", timeout=120)
    # With another window in front of B's, the offer comes as a desktop notification.
    told = len(notifications(b.notifications))
    thief = another_window_in_front(b, b.procs)
    summary = send_to_group(a, gid, live)
    assert summary == "1 sending now", summary
    a.shot("group-sent-live")
    offers = wait_for(lambda: [n for n in notifications(b.notifications)[told:] if n["body"].startswith("Wants to send")],
                      timeout=120, what="the offer's notification on B")
    assert [(n["app"], n["body"]) for n in offers] == [("com.pellun.app", "Wants to send 1 file · 2 MB")], offers
    assert offers[0]["summary"] not in ("", "Someone"), offers
    thief.terminate()
    thief.wait(timeout=20)

    # B answers the offer in the group's room; the file lands as A sent it.
    open_group(b, gid)
    b.wait_for('[data-screen="group"] [data-offer]', timeout=120)
    assert "From " in b.text('[data-screen="group"] [data-offer]')
    b.shot("group-offer")
    press_until(b, '[data-screen="group"] [data-offer] [data-action="accept"]', '[data-screen="progress"]')
    landed = b.root / "data" / "pellun" / "downloads" / live.name
    wait_for(lambda: landed.exists() and digest(landed) == digest(live), timeout=180,
             what="the offered file in B's download folder")
    # The progress screen the accept opened followed the transfer to its end.
    b.until("!!document.querySelector('[data-screen=\"progress\"][data-state=\"complete\"]')",
            "B's progress screen done with the offered file", timeout=120)
    shown = b.text('[data-screen="progress"]')
    assert "TRANSFER COMPLETE" in shown and live.name in shown, shown
    b.shot("offer-received")
    a.shot("offer-sent")

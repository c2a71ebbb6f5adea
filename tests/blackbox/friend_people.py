"""People as the page makes them: one pn-headless each in a namespace of its
own, started as the page starts it (the core, every listener, the account,
the server address and registration, the heartbeat, the foreground edge
that brings the signalling socket up, the receiver and discovery); a name
claimed, friends by a request by that name and its acceptance, a device
shared as the friend's privacy switch does, and a file sent with the
page's send command."""

import hashlib
import json
import os
import queue
import time
from pathlib import Path

from headless import Headless
from identity_files import device_env

LISTENERS = ("register_nearby_listeners", "register_unified_listeners", "register_enrollment_listener",
             "register_friend_listener", "register_transfer_offer_listener")


class Person:
    def __init__(self, headless_path, ns, home, env=None):
        home.mkdir(parents=True)
        self.path, self.ns, self.home = headless_path, ns, home
        self.env = device_env(home)
        self.env["PN_DATA_HOME"] = str(home / "data")
        self.env.update(env or {})
        self.data = Path(self.env["PN_DATA_HOME"]) / "pellun"
        self.downloads = None
        self.host = None
        self.account_id = self.device_id = None

    # ---- the process -----------------------------------------------------------------

    def launch(self):
        self.host = Headless(self.path, self.env, prefix=("ip", "netns", "exec", self.ns))

    def open_core(self):
        """The page's boot: the core, then its listeners."""
        self.launch()
        assert self.ok("new_core", {"downloadDir": None}) is None
        for name in LISTENERS:
            assert self.ok(name) is None
        self.downloads = Path(self.ok("get_download_dir"))

    def go_online(self, url):
        """The page's start once an account exists: the receiver and
        discovery, the server address and the registration, then the socket."""
        self.boot(url)
        self.socket_up()

    def boot(self, url):
        """The receiver and discovery, then the server address and the
        registration (the page's retrier registers), in the page's order."""
        self.ok("start_receiver")
        self.ok("start_discovery")
        assert self.ok("set_server_url", {"url": url}) is None
        self.ok("register_with_server")

    def socket_up(self):
        """The retrier's heartbeat and the foreground edge, which bring the
        signalling socket up, and the friends the page converges on then."""
        assert self.ok("start_presence_heartbeat") is None
        assert self.ok("set_app_foreground", {"isForeground": True}) is None
        self.ok("list_friends")

    def make_account(self, name, url, online=True):
        self.open_core()
        assert self.ok("create_account", {"displayName": name}) is None
        self.account_id = self.ok("get_account_id")
        self.device_id = self.ok("get_device_id")
        self.boot(url)
        if online:
            self.socket_up()

    def restart(self, url):
        """Killed, as a crash would, and started again over the same data."""
        self.stop()
        self.open_core()
        self.go_online(url)

    def kill(self):
        if self.host is not None and self.host.proc.poll() is None:
            self.host.proc.kill()
            self.host.proc.wait()

    def stop(self):
        self.kill()
        if self.host:  # kept beside the run's other output, for a failing run
            with open(self.home / "stderr.txt", "a") as f:
                f.write("".join(self.host.stderr))
        sanitizer = [line for line in (self.host.stderr if self.host else []) if "Sanitizer" in line]
        assert not sanitizer, "".join(self.host.stderr[-200:])

    # ---- commands and events --------------------------------------------------------

    def call(self, cmd, args=None, timeout=180):
        return self.host.call(cmd, args, timeout)

    def ok(self, cmd, args=None, timeout=180):
        reply = self.call(cmd, args, timeout)
        assert reply["ok"] is True, (cmd, reply, self.tail())
        return reply["value"]

    def err(self, cmd, args=None, timeout=180):
        reply = self.call(cmd, args, timeout)
        assert reply["ok"] is False, (cmd, reply)
        return reply["error"]

    def tail(self, n=60):
        return "".join(self.host.stderr[-n:]) if self.host else ""

    def payloads(self, name):
        return [e["payload"] for e in self.host.events if e.get("name") == name]

    def pump(self, seconds=0.2):
        try:
            self.host.take(timeout=seconds)
        except queue.Empty:
            pass

    def wait_payload(self, name, check=lambda p: True, timeout=60, also=()):
        """The first `name` payload `check` accepts; `also` are pumped too."""
        end = time.monotonic() + timeout
        while True:
            hits = [p for p in self.payloads(name) if check(p)]
            if hits:
                return hits[0]
            assert time.monotonic() < end, "no %s within %ss\n%s" % (name, timeout, self.tail())
            self.pump()
            for other in also:
                other.pump(0.01)


def claim(person, name):
    assert person.ok("claim_username", {"handle": name}) is None


def befriend(asker, answerer, name):
    """The asker adds the answerer by name; the answerer accepts the request
    its page lists."""
    assert asker.ok("send_friend_request", {"handleOrUsername": name}) == answerer.account_id
    end = time.monotonic() + 30
    while True:
        listed = answerer.ok("list_friend_requests")
        if any(r["from_account"] == asker.account_id for r in listed):
            break
        assert time.monotonic() < end, listed
        time.sleep(0.2)
    assert answerer.ok("respond_friend_request", {"accountId": asker.account_id, "accept": True}) is None


def share(person, friend):
    """The friend's privacy switch of this device, turned on."""
    assert person.ok("set_friend_device_acl", {"accountId": friend.account_id, "deviceIds": [person.device_id]}) is None


def outbox(folder, tag, size=96 * 1024 + 7):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / ("%s.bin" % tag)
    path.write_bytes(os.urandom(size))
    return path


def file_args(person, paths):
    metas = [person.ok("read_file_meta", {"localPath": str(p), "blockSize": 0}) for p in paths]
    return metas, [{"fileId": m["fileId"], "path": str(p)} for m, p in zip(metas, paths)]


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def arrived(person, source):
    got = person.downloads / source.name
    return got.exists() and digest(got) == digest(source)


def second_device(server, first, second, url, handle):
    """`second` joins `first`'s account as users add a device without the
    first one at hand: a verified e-mail handle and the recovery phrase."""
    assert first.ok("request_handle_otp", {"email": handle}) is None
    code = server.control("sent_code", handle=handle, purpose="verify")["code"]
    assert handle in first.ok("verify_handle_otp", {"email": handle, "code": code})["handles"]
    words = first.ok("reveal_recovery_phrase")
    second.open_core()
    assert second.ok("set_server_url", {"url": url}) is None
    assert second.ok("request_recovery_otp", {"handle": handle}) is None
    code = server.control("sent_code", handle=handle, purpose="recovery")["code"]
    recover = {"handle": handle, "deviceName": "spare", "deviceType": "desktop", "otpCode": code, "phrase": words}
    assert second.ok("recover_account", recover) == first.account_id
    second.account_id = first.account_id
    second.device_id = second.ok("get_device_id")
    end = time.monotonic() + 60
    while second.ok("server_link_status")["registered"] is not True:
        assert time.monotonic() < end, "the recovered device never registered"
        time.sleep(0.2)
    second.go_online(url)


CARDS = ("onIncomingNearbySession", "onIncomingSession")


def answer_cards(person, answered):
    """The consent cards and path questions the page shows, each answered
    once as a user would: the card accepted, the path asked about taken
    (the internet one with its consent)."""
    for name in CARDS:
        for p in person.payloads(name):
            session = p.get("session", {}).get("sessionId") or p.get("sessionId")
            if session and ("card", person.ns, session) not in answered:
                answered.add(("card", person.ns, session))
                person.call("accept_nearby_incoming", {"sessionId": session})
    for p in person.payloads("onGuidedStep"):
        key = ("step", person.ns, p["sessionId"], p["lane"], p["action"])
        wanted = p["action"] == "confirm" or (p["lane"] == "server-p2p" and p["action"] != "decline")
        if key in answered or not wanted:
            continue
        answered.add(key)
        reply = person.call("choose_transfer_path", {"sessionId": p["sessionId"], "path": p["lane"],
                                                     "consentInternet": p["lane"] == "server-p2p"})
        answered.add(("reply", json.dumps(reply)))


def send_live(sender, receiver, source, limit=30):
    """The sender's send_to_friend of one file while the receiver's user
    accepts its card: (the reply, the seconds until the file landed)."""
    metas, paths = file_args(sender, [source])
    started = time.monotonic()
    call = sender.host.invoke("send_to_friend", {"accountId": receiver.account_id, "files": metas, "paths": paths})
    answered = set()
    end = started + limit
    landed = None
    while True:
        answer_cards(receiver, answered)
        answer_cards(sender, answered)
        if landed is None and arrived(receiver, source):
            landed = time.monotonic() - started
        if call in sender.host.replies and landed is not None:
            return sender.host.replies.pop(call), landed
        if call in sender.host.replies and not sender.host.replies[call]["ok"]:
            return sender.host.replies.pop(call), None
        assert time.monotonic() < end, "no send within %ss\nsender: %s\nreceiver: %s\nevents: %s %s\nanswered: %s" % (
            limit, sender.tail(80), receiver.tail(80), [e["name"] for e in sender.host.events][-30:],
            [e["name"] for e in receiver.host.events][-30:], answered)
        sender.pump(0.05)
        receiver.pump(0.05)

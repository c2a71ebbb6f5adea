"""Accounts made as users make them, one pn-headless each: create_account,
the server address, the registration and the friend listener; and two of
them made friends through the request and its acceptance."""

import hashlib
import json
import queue
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from headless import Headless
from identity_files import device_env, keys_of


def raw_pub(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class Device:
    """One pn-headless over its own home, with an account registered at the server."""

    def __init__(self, path, ns, home):
        self.path, self.ns = path, ns
        home.mkdir()
        self.env = device_env(home)
        self.env["PN_DATA_HOME"] = str(home / "data")
        self.data = Path(self.env["PN_DATA_HOME"]) / "pellun"
        self.host = None

    def start(self, server, name, url=None):
        self.host = Headless(self.path, self.env, prefix=("ip", "netns", "exec", self.ns))
        assert self.ok("new_core", {"downloadDir": None}) is None
        assert self.ok("create_account", {"displayName": name}) is None
        keys = keys_of(self.data, self.env)
        self.account_key = ed25519.Ed25519PrivateKey.from_private_bytes(keys["account_seed"])
        self.account_id = hashlib.sha256(raw_pub(self.account_key)).hexdigest()
        self.device_id = hashlib.sha256(keys["device_pub"]).hexdigest()
        assert self.ok("set_server_url", {"url": url or "ws://127.0.0.1:%d/ws" % server.port}) is None
        self.ok("register_with_server")
        assert self.ok("register_friend_listener") is None

    def start_newcomer(self, server, name):
        """The program's order for a device without an account: the core in
        the foreground, the server address, then the account made and
        registered, and the friend listener."""
        self.host = Headless(self.path, self.env, prefix=("ip", "netns", "exec", self.ns))
        assert self.ok("new_core", {"downloadDir": None}) is None
        assert self.ok("set_app_foreground", {"isForeground": True}) is None
        assert self.ok("set_server_url", {"url": "ws://127.0.0.1:%d/ws" % server.port}) is None
        assert self.ok("create_account", {"displayName": name}) is None
        keys = keys_of(self.data, self.env)
        self.account_key = ed25519.Ed25519PrivateKey.from_private_bytes(keys["account_seed"])
        self.account_id = hashlib.sha256(raw_pub(self.account_key)).hexdigest()
        self.device_id = hashlib.sha256(keys["device_pub"]).hexdigest()
        self.ok("register_with_server")
        assert self.ok("register_friend_listener") is None

    def call(self, cmd, args=None):
        return self.host.call(cmd, args)

    def ok(self, cmd, args=None):
        reply = self.call(cmd, args)
        assert reply["ok"] is True, (cmd, reply)
        return reply["value"]

    def err(self, cmd, args=None):
        reply = self.call(cmd, args)
        assert reply["ok"] is False, (cmd, reply)
        return reply["error"]

    def events(self, name):
        return [e for e in self.host.events if e.get("name") == name]

    def wait_event(self, name, timeout=30):
        """Events come out beside the replies; the first `name` within the limit."""
        end = time.monotonic() + timeout
        while not self.events(name):
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %ss" % (name, timeout))
            try:
                self.host.take(timeout=left)
            except queue.Empty:
                pass
        return self.events(name)[0]

    def contacts(self):
        return json.loads((self.data / "contacts.json").read_text())

    def stop(self):
        if self.host is None:
            return
        if self.host.proc.poll() is None:
            self.host.proc.kill()
            self.host.proc.wait()
        if any("AddressSanitizer" in line for line in self.host.stderr):
            pytest.fail("".join(self.host.stderr))


def paths(server, mark=0):
    return [(e["method"], e["path"]) for e in server.calls(mark)]


def make_friends(server, x, y, target):
    """X asks for `target`, Y accepts: the id the request went to."""
    to = x.ok("send_friend_request", {"handleOrUsername": target})
    [req] = y.ok("list_friend_requests")
    assert list(req) == ["from_account", "from_handle", "created_at"]
    assert req["from_account"] == x.account_id
    assert y.ok("respond_friend_request", {"accountId": x.account_id, "accept": True}) is None
    return to

"""Devices for the mailbox's black-box tests against a hostile server: one
namespace with the test server and the hostile proxy on its loopback, each
device a pn-headless over its own home whose server address is the
proxy's, made as users make them (an account and a second device joined by
recovery, or two accounts made friends)."""

import base64
import os
import tempfile
import time

import pytest

from friend_devices import Device
from headless import Headless
from hostile_proxy import start_proxy

HANDLE = "owner@example.org"


def wait_until(ok, what, timeout=60):
    end = time.monotonic() + timeout
    while not ok():
        assert time.monotonic() < end, what
        time.sleep(0.3)


def published(server, account, device):
    """The device's key when the server holds it with the account's word for it."""
    fields = {f["field"]: f for f in server.control("fields", account_id=account)["fields"]}
    key, vouch = fields.get("x25519." + device), fields.get("x25519sig." + device)
    if key is None or vouch is None or key.get("writer") != device:
        return None
    return base64.b64decode(key["value"])


class Host(Device):
    """A pn-headless over its own home, the server address the proxy's."""

    def launch(self, url):
        self.url = url
        self.host = Headless(self.path, self.env, prefix=("ip", "netns", "exec", self.ns))
        assert self.ok("new_core", {"downloadDir": None}) is None
        assert self.ok("set_server_url", {"url": url}) is None

    def kill(self):
        self.host.proc.kill()
        self.host.proc.wait()

    def downloads(self):
        folder = self.ok("get_download_dir")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def world_fixture(tag_segment):
    @pytest.fixture
    def world(segment, pn_server, headless_path, tmp_path):
        segment.up({"a": tag_segment})
        ns = segment.ns("a")
        server = pn_server(netns=ns)
        proxy = start_proxy(server.base_url, tempfile.mkdtemp(prefix="pn-px-"), netns=ns)
        made = []

        def host(name):
            d = Host(headless_path, ns, tmp_path / name)
            made.append(d)
            return d

        try:
            yield server, proxy, host
        finally:
            for d in made:
                d.stop()
            proxy.stop()

    return world


def own_pair(server, proxy, host):
    """A with an account and a verified handle, B joined by recovery, both
    registered and their keys published with the account's word: (a, b)."""
    a, b = host("a"), host("b")
    a.launch(proxy.url)
    assert a.ok("create_account", {"displayName": "desk"}) is None
    assert a.ok("register_with_server")["registered"] is True
    assert a.ok("request_handle_otp", {"email": HANDLE}) is None
    code = server.control("sent_code", handle=HANDLE, purpose="verify")["code"]
    a.ok("verify_handle_otp", {"email": HANDLE, "code": code})
    words = a.ok("reveal_recovery_phrase")
    b.launch(proxy.url)
    assert b.ok("request_recovery_otp", {"handle": HANDLE}) is None
    code = server.control("sent_code", handle=HANDLE, purpose="recovery")["code"]
    aid = a.ok("get_account_id")
    assert b.ok("recover_account", {"handle": HANDLE, "deviceName": "spare", "deviceType": "desktop",
                                    "otpCode": code, "phrase": words}) == aid
    a.account_id = b.account_id = aid
    a.device_id, b.device_id = a.ok("get_device_id"), b.ok("get_device_id")
    wait_until(lambda: b.ok("server_link_status")["registered"] is True, "B never registered")
    assert a.ok("sync_now") is None
    wait_until(lambda: published(server, aid, b.device_id) is not None, "B never published its key")
    wait_until(lambda: published(server, aid, a.device_id) is not None, "A never published its key")
    return a, b

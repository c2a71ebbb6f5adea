"""Devices of one account made as users make them, each a pn-headless in a
namespace of its own on one segment, the TLS test server in another: the
first makes the account, verifies an address and reveals its phrase; the
others join it by enrollment on the LAN or by recovery from the phrase."""

import time

from instances import Instance

HANDLE = "owner@example.org"
REVOKED = "device revoked: this device was removed from the account"


def wait_until(ok, what, timeout=60):
    end = time.monotonic() + timeout
    while not ok():
        assert time.monotonic() < end, what()
        time.sleep(0.3)


def linked(d):
    s = d.ok("server_link_status")
    return s["registered"], s["account_id"]


def tail(d, n=30):
    return "".join(d.host.stderr[-n:])


class Devices:
    def __init__(self, segment, server, headless_path, tmp_path, addr):
        self.segment, self.server, self.headless_path, self.tmp_path = segment, server, headless_path, tmp_path
        self.addr = addr
        self.url = "wss://%s:%d/ws" % (addr["s"], server.port)
        self.env = {"SSL_CERT_FILE": server.ca.ca_file}
        self.made = []
        self.words = None

    def start(self, name, ns):
        d = Instance(self.headless_path, self.segment.ns(ns), self.addr[ns], self.tmp_path / name, env=self.env)
        self.made.append(d)
        d.start()
        assert d.ok("set_server_url", {"url": self.url}) is None
        return d

    def restart(self, d):
        """A killed or stopped device started again as the page starts it."""
        d.launch()
        d.start()
        assert d.ok("set_server_url", {"url": self.url}) is None
        return d

    def create(self, d):
        assert d.ok("create_account", {"displayName": "desk"}) is None
        assert d.ok("register_with_server")["registered"] is True
        self.verify_handle(d)
        self.words = d.ok("reveal_recovery_phrase")

    def verify_handle(self, d):
        assert d.ok("request_handle_otp", {"email": HANDLE}) is None
        code = self.server.control("sent_code", handle=HANDLE, purpose="verify")["code"]
        assert HANDLE in d.ok("verify_handle_otp", {"email": HANDLE, "code": code})["handles"]

    def enroll(self, a, x):
        """X joins A's account from A's offer on the LAN, then registers."""
        enroll_id = a.ok("start_enrollment_offer")
        assert x.ok("begin_enrollment_from_qr", {"qrUri": a.ok("enrollment_offer_qr")}) == enroll_id
        words = a.wait_event("onSasReady", lambda p: p["enrollId"] == enroll_id)["sas"]
        assert x.wait_event("onSasReady", lambda p: p["enrollId"] == enroll_id)["sas"] == words
        assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words}) is None
        assert x.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
        a.wait_event("onEnrollmentCompleted", lambda p: p.get("enrollId") == enroll_id)
        x.wait_event("onEnrollmentCompleted", lambda p: p.get("enrollId") == enroll_id)
        account = a.ok("get_account_id")
        assert x.ok("get_account_id") == account
        # The registration that follows a join runs on a thread of its own.
        wait_until(lambda: linked(x) == (True, account), lambda: ("never registered", linked(x), tail(x)))
        return x.ok("get_device_id")

    def recover(self, d, name):
        assert d.ok("request_recovery_otp", {"handle": HANDLE}) is None
        code = self.server.control("sent_code", handle=HANDLE, purpose="recovery")["code"]
        args = {"handle": HANDLE, "deviceName": name, "deviceType": "desktop", "otpCode": code, "phrase": self.words}
        account = d.ok("recover_account", args)
        wait_until(lambda: d.ok("server_link_status")["registered"] is True,
                   lambda: ("never registered", name, d.ok("server_link_status")))
        return account

    def on_lan(self, *devices):
        """The devices see each other on the LAN, as they do once the page
        started its nearby road."""
        for d in devices:
            assert d.ok("start_receiver") is None
            assert d.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
            assert d.ok("start_discovery") is None
            assert d.ok("start_nearby_discovery") is None
        for d in devices:
            others = {o.ok("get_device_id") for o in devices if o is not d}

            def seen():
                rows = {r.get("device_id"): r for r in d.ok("list_unified_devices")}
                return all(rows.get(o, {}).get("on_lan") for o in others)

            wait_until(seen, lambda: ("never saw its siblings on the LAN", d.home.name, d.ok("list_unified_devices")))

    def stop(self):
        for d in self.made:
            d.stop()

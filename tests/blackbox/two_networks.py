"""Two devices on networks of their own: A on one segment, B on another, and
a third namespace S on both that stands for the internet (the test server,
coturn). S holds the server's address and the relay's on its loopback and
forwards nothing, so A and B reach S and never each other. Before the cut a
home link joins A and B directly (their default route, so an enrollment
offer names it); `cut_home` takes it away and points both default routes at
S. Private addresses only, no route out. Needs root for `ip netns`."""

import os

from netns import namespaces_permitted, sh

SERVER = "10.86.0.3"
RELAY = "203.0.113.1"  # documentation range: only S holds it
A_ADDR, B_ADDR = "10.86.1.1", "10.86.2.1"
S_ON_A, S_ON_B = "10.86.1.3", "10.86.2.3"
A_HOME, B_HOME = "10.86.9.1", "10.86.9.2"


class TwoNetworks:
    def __init__(self, tag):
        self.tag = f"{tag}{os.getpid()}"
        self.names = []

    def ns(self, x):
        return self.tag + x

    def _run(self, x, *args):
        return sh("ip", "netns", "exec", self.ns(x), *args)

    def up(self):
        for x in ("s", "a", "b"):
            sh("ip", "netns", "add", self.ns(x))
            self.names.append(self.ns(x))
            self._run(x, "ip", "link", "set", "lo", "up")
        self._run("s", "sysctl", "-qw", "net.ipv4.ip_forward=0")
        for addr in (SERVER, RELAY):
            self._run("s", "ip", "addr", "add", f"{addr}/32", "dev", "lo")
        for x, mine, theirs, s_if in (("a", A_ADDR, S_ON_A, "pns1"), ("b", B_ADDR, S_ON_B, "pns2")):
            # Interface names that do not look like virtual ones, so the
            # address choice takes them.
            self._run("s", "ip", "link", "add", s_if, "type", "veth", "peer", "name", "pnlan0", "netns", self.ns(x))
            self._run("s", "ip", "addr", "add", f"{theirs}/24", "dev", s_if)
            self._run("s", "ip", "link", "set", s_if, "up")
            self._run(x, "ip", "addr", "add", f"{mine}/24", "dev", "pnlan0")
            self._run(x, "ip", "link", "set", "pnlan0", "up")
            for far in (SERVER, RELAY):
                self._run(x, "ip", "route", "add", f"{far}/32", "via", theirs)
        self._run("a", "ip", "link", "add", "pnhome0", "type", "veth", "peer", "name", "pnhome0", "netns", self.ns("b"))
        for x, mine in (("a", A_HOME), ("b", B_HOME)):
            self._run(x, "ip", "addr", "add", f"{mine}/24", "dev", "pnhome0")
            self._run(x, "ip", "link", "set", "pnhome0", "up")
            self._run(x, "ip", "route", "add", "default", "dev", "pnhome0")

    def cut_home(self):
        """A and B part: the home link goes (its default routes with it) and
        each device's default route leads to S, which forwards nothing."""
        self._run("a", "ip", "link", "del", "pnhome0")
        for x, theirs in (("a", S_ON_A), ("b", S_ON_B)):
            self._run(x, "ip", "route", "replace", "default", "via", theirs)

    def links(self, x):
        """The interface names in namespace `x`."""
        out = self._run(x, "ip", "-o", "link", "show").stdout
        return [line.split(":")[1].strip().split("@")[0] for line in out.splitlines()]

    def down(self):
        for ns in reversed(self.names):
            sh("ip", "netns", "del", ns, check=False)


def enrolled(a, b, url):
    """A's account, B joined to it by enrollment; B's device id."""
    assert a.ok("create_account", {"displayName": "desk"}) is None
    assert a.ok("set_server_url", {"url": url}) is None
    assert a.ok("register_with_server")["registered"] is True
    assert a.ok("set_signal_server", {"url": url}) is None
    b.ok("start_receiver")
    assert b.ok("set_server_url", {"url": url}) is None
    enroll_id = a.ok("start_enrollment_offer")
    assert b.ok("begin_enrollment_from_qr", {"qrUri": a.ok("enrollment_offer_qr")}) == enroll_id
    words = a.wait_event("onSasReady")["sas"]
    assert b.wait_event("onSasReady")["sas"] == words
    assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words}) is None
    assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
    a.wait_event("onEnrollmentCompleted")
    b.wait_event("onEnrollmentCompleted")
    return b.ok("get_device_id")


def two_networks_fixture(tag):
    """A pytest fixture giving TwoNetworks, already up and always taken down."""
    import pytest

    @pytest.fixture
    def networks():
        namespaces_permitted(tag)
        nets = TwoNetworks(tag)
        try:
            nets.up()
            yield nets
        finally:
            nets.down()

    return networks

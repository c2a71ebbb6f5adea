"""Removing a device from an account of three, made as users make them: A
made the account, B and C joined it by enrollment on the LAN, each a
pn-headless in a namespace of its own, the TLS test server in another. A
and B have been on the LAN together for a while when A removes C. Against
a server that keeps a device id in one account at a time and one that
never admits a revoked id again, with one server error at every step of
the removal and A killed at every step after its record: A and B end up
registered under the new account, each listing the two of them, C is
refused, and the phrase with an e-mail code recovers the new account.
Needs root for `ip netns`."""

import re
import time

import pytest

from account_devices import HANDLE, REVOKED, Devices, linked, tail, wait_until
from headless import headless_path  # noqa: F401 (fixture)
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

segment = segment_fixture("pnrm")
ADDR = {"a": "10.89.0.1", "b": "10.89.0.2", "c": "10.89.0.3", "d": "10.89.0.4", "s": "10.89.0.5"}
ERROR = {"status": 500, "body": {"error": {"code": "internal", "msg": "injected"}}}


def account_of_three(segment, server, headless_path, tmp_path):
    devs = Devices(segment, server, headless_path, tmp_path, ADDR)
    a, b, c = devs.start("a", "a"), devs.start("b", "b"), devs.start("c", "c")
    devs.create(a)
    ids = {"a": a.ok("get_device_id"), "b": devs.enroll(a, b), "c": devs.enroll(a, c)}
    return devs, a, b, c, ids


def steps_before_the_record(old, ids):
    """Fault matchers for each server request of the removal before its
    record is stored (each tried again at once)."""
    return [
        {"path": "/api/v1/accounts/%s/roster" % old, "exact": True, "method": "GET"},
        {"path": "/api/v1/sync/%s/fields" % old, "method": "GET"},
        {"path": "/api/v1/sync/%s/fields" % old, "method": "PUT", "body_has": '"pending"'},
    ]


def steps_after_the_record(old, ids):
    """Fault matchers for each server step the removal leaves after its
    record, in their order."""
    return [
        ("claim", {"path": "/api/v1/sync/%s/fields" % old, "method": "PUT", "body_has": '"committed"'}),
        ("old escrow", {"path": "/api/v1/recovery/escrow", "method": "PUT", "body_has": '"account_id":"%s"' % old}),
        ("revocation", {"path": "/api/v1/accounts/%s/devices/%s/revoke" % (old, ids["c"]), "exact": True}),
        ("registration", {"path_re": r"^/api/v1/accounts/(?!%s)[0-9a-f]{64}/devices$" % old, "method": "POST",
                          "body_has": ids["a"]}),
        ("new escrow", {"path": "/api/v1/recovery/escrow", "method": "PUT", "body_has": ids["a"],
                        "body_lacks": '"account_id":"%s"' % old}),
    ]


def taken(server, tag):
    return sum(1 for t in server.control("taken_faults")["taken"] if t["tag"] == tag)


def arm(server, tag, kind, match, **more):
    server.control("fault", fault=dict(match, kind=kind, tag=tag, **more))


def wait_taken(server, tag, count=1):
    wait_until(lambda: taken(server, tag) >= count,
               lambda: ("the removal never reached " + tag, server.control("taken_faults")["taken"]), timeout=60)


def the_end_state(devs, a, b, c, ids, old, new):
    """A and B registered under the new account within 30 s, each listing
    the two of them; C refused; the phrase with an e-mail code recovers the
    new account."""
    for d, name in ((a, "A"), (b, "B")):
        wait_until(lambda d=d: linked(d) == (True, new),
                   lambda d=d, name=name: (name + " never registered under the new account", linked(d), tail(d)),
                   timeout=30)
    for d in (a, b):
        rows = {r["deviceId"]: r["revoked"] for r in d.ok("get_server_roster")}
        assert rows == {ids["a"]: False, ids["b"]: False}, (d.home.name, rows)
    # C, whether or not it was told yet, revokes nothing with the key it kept.
    reply = c.call("revoke_device_on_server", {"deviceId": ids["b"]})
    assert reply["ok"] is False and reply["error"]["message"] == REVOKED, reply
    assert linked(b) == (True, new)
    reply = c.call("sync_now")
    assert reply["ok"] is False and reply["error"]["message"] == REVOKED, reply
    assert c.ok("get_account_id") == old
    d = devs.start("d", "d")
    assert devs.recover(d, "fourth") == new
    assert linked(d) == (True, new)


@pytest.mark.parametrize("mode", ["one-account", "final"])
def test_a_removal_moves_every_kept_device_through_server_errors_and_crashes(mode, segment, pn_server,  # noqa: F811
                                                                             headless_path, tmp_path):  # noqa: F811
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    server.control("revocation_mode", mode=mode)
    devs, a, b, c, ids = account_of_three(segment, server, headless_path, tmp_path)
    try:
        old = a.ok("get_account_id")
        # A and B met on the LAN a while before the removal: their first
        # greeting is long over when it comes.
        devs.on_lan(a, b)
        time.sleep(3)

        # One server error at each step before the record: the removal goes on.
        for n, match in enumerate(steps_before_the_record(old, ids)):
            arm(server, "before %d" % n, "answer", match, body=ERROR["body"], status=ERROR["status"])
        after = steps_after_the_record(old, ids)

        def fail_then_hold(n):
            """Step n's first request gets a server error, its second is held."""
            what, match = after[n]
            arm(server, what, "answer", match, body=ERROR["body"], status=ERROR["status"])
            arm(server, what + " again", "delay", match, secs=15, skip=1)

        fail_then_hold(0)
        new = a.ok("remove_device", {"deviceId": ids["c"]})
        assert new != old and a.ok("get_account_id") == new

        # Each step after the record fails once, is tried again, and A is
        # killed while that step waits on the server; started again, it
        # goes on from there without a user's retry.
        for n, (what, _) in enumerate(after):
            wait_taken(server, what + " again")
            assert taken(server, what) == 1, (what, server.control("taken_faults")["taken"])
            a.kill()
            if n + 1 < len(after):
                fail_then_hold(n + 1)
            devs.restart(a)
            devs.on_lan(a, b)
        for n in range(len(steps_before_the_record(old, ids))):
            assert taken(server, "before %d" % n) == 1, n
        the_end_state(devs, a, b, c, ids, old, new)
    finally:
        devs.stop()

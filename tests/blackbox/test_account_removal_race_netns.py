"""Around a removal, as users meet it: two devices of one account removing
at the same moment end in one account, both told; an enrollment offer A
showed before its removal seals the new account into the joiner. A made the
account, B and C joined by enrollment on the LAN; each a pn-headless in a
namespace of its own, the TLS test server in another. Needs root for
`ip netns`."""

import threading

from account_devices import REVOKED, Devices, linked, tail, wait_until
from headless import headless_path  # noqa: F401 (fixture)
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

segment = segment_fixture("pnrr")
ADDR = {"a": "10.90.0.1", "b": "10.90.0.2", "c": "10.90.0.3", "d": "10.90.0.4", "s": "10.90.0.5"}
CONCURRENT = ("another device of this account removed a device at the same moment; this removal was not made and "
              "this device follows that one — if the device is still listed, remove it again")


def started(segment, pn_server):  # noqa: F811
    segment.up(ADDR)
    return pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])


def test_two_removers_at_once_end_in_one_account_both_told(segment, pn_server, headless_path, tmp_path):  # noqa: F811
    server = started(segment, pn_server)
    devs = Devices(segment, server, headless_path, tmp_path, ADDR)
    try:
        a, b, c = devs.start("a", "a"), devs.start("b", "b"), devs.start("c", "c")
        devs.create(a)
        ids = {"a": a.ok("get_device_id"), "b": devs.enroll(a, b), "c": devs.enroll(a, c)}
        old = a.ok("get_account_id")
        # What the page does before it shows the account's devices.
        for d in (a, b):
            assert sorted(r["deviceId"] for r in d.ok("get_server_roster")) == sorted(ids.values())
        devs.on_lan(a, b)
        # Both users remove C at the same moment: the server holds each
        # claim a second, so both are made before either is read back.
        server.control("fault", fault={"kind": "delay", "secs": 1, "times": 2, "path": "/api/v1/sync/%s/fields" % old,
                                       "method": "PUT", "body_has": '"pending"'})
        replies = {}
        go = threading.Barrier(2)

        def remove(name, d):
            go.wait()
            replies[name] = d.call("remove_device", {"deviceId": ids["c"]}, timeout=120)

        threads = [threading.Thread(target=remove, args=(n, d)) for n, d in (("a", a), ("b", b))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done = {n: r["value"] for n, r in replies.items() if r["ok"]}
        refused = {n: r["error"]["message"] for n, r in replies.items() if not r["ok"]}
        # At most one went ahead; every other user was told why not.
        assert len(done) <= 1, replies
        assert all(m == CONCURRENT for m in refused.values()), replies
        assert len(done) + len(refused) == 2, replies
        if done:
            (new,) = done.values()
            # The one that gave way follows the other's rotation.
            for d, name in ((a, "A"), (b, "B")):
                wait_until(lambda d=d: linked(d) == (True, new),
                           lambda d=d, name=name: (name + " is not on the one account", linked(d), tail(d)), timeout=30)
            reply = c.call("sync_now")
            assert reply["ok"] is False and reply["error"]["message"] == REVOKED, reply
        else:
            # Both gave way: nothing changed, and a removal now goes through.
            assert a.ok("get_account_id") == b.ok("get_account_id") == old
            new = a.ok("remove_device", {"deviceId": ids["c"]})
            wait_until(lambda: linked(b) == (True, new), lambda: ("B never followed", linked(b), tail(b)), timeout=30)
        assert a.ok("get_account_id") == b.ok("get_account_id") == new
    finally:
        devs.stop()


def test_an_offer_shown_before_a_removal_joins_the_new_account(segment, pn_server, headless_path,  # noqa: F811
                                                                tmp_path):  # noqa: F811
    server = started(segment, pn_server)
    devs = Devices(segment, server, headless_path, tmp_path, ADDR)
    try:
        a, b, c = devs.start("a", "a"), devs.start("b", "b"), devs.start("c", "c")
        devs.create(a)
        ids = {"a": a.ok("get_device_id"), "b": devs.enroll(a, b), "c": devs.enroll(a, c)}
        # The offer goes up, then the user removes C while it is shown.
        enroll_id = a.ok("start_enrollment_offer")
        qr = a.ok("enrollment_offer_qr")
        new = a.ok("remove_device", {"deviceId": ids["c"]})
        d = devs.start("d", "d")
        assert d.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
        words = a.wait_event("onSasReady", lambda p: p["enrollId"] == enroll_id)["sas"]
        assert d.wait_event("onSasReady", lambda p: p["enrollId"] == enroll_id)["sas"] == words
        assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words}) is None
        assert d.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
        a.wait_event("onEnrollmentCompleted", lambda p: p.get("enrollId") == enroll_id)
        d.wait_event("onEnrollmentCompleted", lambda p: p.get("enrollId") == enroll_id)
        # D joined the account as it is now, not the one C still holds the key of.
        assert d.ok("get_account_id") == new
        wait_until(lambda: linked(d) == (True, new), lambda: ("D never registered", linked(d), tail(d)))
        assert ids["c"] not in {x["deviceId"] for x in d.ok("list_devices")}
    finally:
        devs.stop()

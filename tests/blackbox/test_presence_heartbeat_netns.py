"""The presence heartbeat of a pnctl presence-session in a namespace, against
the test server's ping with scripted extras: the ping's body signature
checks out and its LAN candidate opens as a sibling opens it; a sibling's
candidate sealed here lands in lan_addr_book.json, a misattributed one is
dropped and logged once; a mailbox notice in two answers is announced once;
an online set naming the sibling brings its server lane up and the stop
takes it down again; failed beats stretch the delay, and the third
transient failure in a row opens a new connection. The push wake and the
offer cancel go out signed."""

import base64
import hashlib
import json
import time

from cryptography.hazmat.primitives.asymmetric import ed25519

from netns import segment_fixture
from pn_test_server.canonical import canonical, request_message
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from presence_session import Session, account, open_candidate, seal_candidate, wait_for

segment = segment_fixture("pnhb")

SEED = bytes([0x5A] * 32)
PING = "/api/v1/presence/ping"



def pings(server):
    return [e for e in server.requests() if e.get("path") == PING]


def peers(server):
    return server.control("ping_peers")["peers"]


def test_heartbeat_pings_signed_applies_its_answers_and_backs_off(segment, pn_server, pnctl_path, pnctl_json,
                                                                  tmp_path):
    segment.up({"a": "10.79.0.1"})
    ns = segment.ns("a")
    server = pn_server(netns=ns)
    aid, (a, b, c) = account(pnctl_json, tmp_path, server, SEED, ["a", "b", "c"])
    seed = a.keys["account_seed"]
    s = Session(pnctl_path, ns, a, "ws://127.0.0.1:%d/ws" % server.port)
    try:
        base = s.step("sleepers")["sleepers"]

        def beat(count, answers_before=None):
            """Waits for ping number `count` and for the loop to sleep again."""
            assert wait_for(lambda: len(pings(server)) >= count), (len(pings(server)), s.log()[-3000:])
            assert wait_for(lambda: s.step("sleepers")["sleepers"] > base), s.log()[-3000:]
            return pings(server)[count - 1]

        def no_ping_within(ms, count):
            s.advance(ms)
            time.sleep(0.3)
            assert len(pings(server)) == count, "pinged early"

        # The first beat runs at once: signed, with our sealed LAN candidate.
        own = seal_candidate(seed, b.id, "10.79.0.77", s.now_ms)
        misattributed = seal_candidate(seed, b.id, "10.79.0.78", s.now_ms)
        item = {"item_id": "mbx-1", "from_account": "f" * 64, "size_bytes": 1234}
        extra = {"mailbox_notify": [item], "online_devices": [b.id],
                 "lan_candidates": {b.id: base64.b64encode(own).decode(),
                                    c.id: base64.b64encode(misattributed).decode(),
                                    a.id: "AAAA"}}
        server.control("ping_script", answers=[extra, extra])
        assert s.step("start_heartbeat")["ok"] is True
        first = beat(1)
        assert first["verdict"] == "ok" and first["status"] == 200, first
        body = json.loads(first["body"]["text"])
        assert sorted(body) == ["device_id", "lan_candidate", "sig", "ts"], body
        assert body["device_id"] == a.id and body["ts"] == s.now_ms // 1000
        device, ts, ip = open_candidate(seed, base64.b64decode(body["lan_candidate"]))
        assert (device, ts, ip) == (a.id, s.now_ms, "10.79.0.1")

        book = json.loads((a.data / "lan_addr_book.json").read_text())
        assert b.id in json.dumps(book) and "10.79.0.77" in json.dumps(book), book
        assert c.id not in json.dumps(book), book
        assert "10.79.0.78" not in json.dumps(book), book
        events = s.step("events")["events"]
        assert [e for e in events if "mailbox" in e] == [{"mailbox": "mbx-1", "from": "f" * 64, "size": 1234}]
        assert {"updated": b.id, "on_server": True} in events or {"appeared": b.id, "on_server": True} in events

        # 18 to 22 s after a success; the same answer again announces nothing new
        # and logs the misattributed candidate no second time.
        no_ping_within(17_950, 1)
        s.advance(4_100)
        beat(2)
        events = s.step("events")["events"]
        assert len([e for e in events if "mailbox" in e]) == 1, events
        dropped = [line for line in s.log().splitlines() if "dropping an unopenable sibling LAN candidate" in line]
        assert len(dropped) == 1, dropped
        assert "sender device id does not match the relayed key" in dropped[0] and c.id[:8] in dropped[0]

        # The stop of the signalling client takes the sibling's server lane down, in one batch.
        assert s.step("stop_signal")["ok"] is True
        events = s.step("events")["events"]
        assert events[-1] == {"updated": b.id, "on_server": False}, events

        # Failed beats stretch the delay; the third transient failure in a
        # row recycles the pooled connection; a success resets the delay.
        server.control("ping_script", answers=[{"status": 503}] * 5)
        delays_before = {3: 18_000, 4: 18_000, 5: 38_000, 6: 78_000, 7: 158_000, 8: 298_000, 9: 18_000}
        for n, low in delays_before.items():
            no_ping_within(low - 50, n - 1)
            if n == 8:  # the manual clock ran ahead of the server's: align its signature window
                server.control("fault", fault={"kind": "clock_skew",
                                               "secs": round((s.now_ms + 4_100 - time.time() * 1000) / 1000)})
            s.advance(4_100)
            got = beat(n)
            assert got["status"] == (503 if n in (3, 4, 5, 6, 7) else 200), (n, got)
        ports = peers(server)
        assert len(set(ports[:5])) == 1, ports  # one kept connection through the first failures
        assert ports[5] != ports[4], ports      # the third failure in a row recycles it
        assert s.log().count("recycling the pooled server connection after consecutive failed beats") == 1

        # The best-effort calls: a push wake with a body signed over its own
        # digest, which lands, and an offer cancel signed over its path for an
        # offer the server does not hold, which says so.
        assert s.step("push_wake", kind="clipboard")["ok"] is True
        assert s.step("cancel_offer", offer_id="0123456789abcdef")["ok"] is True
        wake = wait_for(lambda: [e for e in server.requests() if e.get("path") == "/api/v1/push/wake"])
        body = json.loads(wake[0]["body"]["text"])
        assert sorted(body) == ["device_id", "kind", "sig", "ts"] and body["kind"] == "clipboard", body
        digest = hashlib.sha256(canonical({k: v for k, v in body.items() if k != "sig"})).hexdigest()
        ed25519.Ed25519PublicKey.from_public_bytes(a.keys["device_pub"]).verify(
            base64.b64decode(body["sig"]), request_message(aid, digest, "POST", "/api/v1/push/wake", body["ts"]))
        cancel = wait_for(lambda: [e for e in server.requests()
                                   if e.get("path") == "/api/v1/transfer/offers/0123456789abcdef"])
        assert cancel[0]["method"] == "DELETE" and cancel[0]["verdict"] == "ok" and cancel[0]["status"] == 404
        assert wake[0]["verdict"] == "ok" and wake[0]["status"] == 204, wake[0]
        assert wait_for(lambda: "offer cancel DELETE did not land" in s.log())
        assert "push wake failed" not in s.log()
    finally:
        s.run.kill()

"""A receiver started while its device had no account serves the account it
joins: B, in guest mode with its receiver running, joins A's account by
enrollment through the page's commands; A's send to B, anchored on the
signalling relay (A knows no LAN address of B's), completes without B
being restarted. Two pn-headless and the TLS test server, each in a
namespace of its own on one segment. Needs root for `ip netns`."""

import os
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from netns import segment_fixture
from paired_send import digest
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

segment = segment_fixture("pnrc")
ADDR = {"a": "10.86.0.1", "b": "10.86.0.2", "s": "10.86.0.3"}
CARRIED = "send ladder: this rung carried the send"


def wait_until(ok, what, timeout=60):
    end = time.monotonic() + timeout
    while not ok():
        assert time.monotonic() < end, what()
        time.sleep(0.2)


def ws_registered(server, device):
    return any(e.get("ws") and e.get("device") == device and e.get("proof") == "ok" for e in server.requests())


def test_a_guest_receiver_serves_the_account_it_joins(segment, pn_server, headless_path, tmp_path):  # noqa: F811
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    url = "wss://%s:%d/ws" % (ADDR["s"], server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_LOG": "pn::svc::nearby=debug,pn=info,warn"}
    made = []
    try:
        a = Instance(headless_path, segment.ns("a"), ADDR["a"], tmp_path / "a", env=env)
        made.append(a)
        b = Instance(headless_path, segment.ns("b"), ADDR["b"], tmp_path / "b", env=env)
        made.append(b)
        a.start(), b.start()
        assert a.ok("create_account", {"displayName": "desk"}) is None
        assert a.ok("set_server_url", {"url": url}) is None
        assert a.ok("register_with_server")["registered"] is True
        assert a.ok("set_signal_server", {"url": url}) is None

        # B: no account, its receiver running, the server known.
        assert b.ok("has_account") is False
        b.ok("start_receiver")
        assert b.ok("set_server_url", {"url": url}) is None

        enroll_id = a.ok("start_enrollment_offer")
        qr = a.ok("enrollment_offer_qr")
        assert b.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
        words = a.wait_event("onSasReady")["sas"]
        assert b.wait_event("onSasReady")["sas"] == words
        assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words}) is None
        assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
        a.wait_event("onEnrollmentCompleted")
        b.wait_event("onEnrollmentCompleted")
        b_id = b.ok("get_device_id")
        # The account change's follow-up registers B and opens its signalling connection.
        wait_until(lambda: ws_registered(server, b_id), lambda: server.requests()[-20:])

        src = tmp_path / "note.bin"
        src.write_bytes(os.urandom(300_001))
        metas = [a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})]
        opened = a.call("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": metas}, timeout=120)
        assert opened["ok"], (opened, "".join(a.host.stderr[-30:]), "".join(b.host.stderr[-30:]))
        session = opened["value"]
        # The log line comes before the answer, but stderr is read apart from it.
        wait_until(lambda: any(CARRIED in line for line in a.host.stderr), lambda: a.host.stderr[-30:], timeout=30)
        carried = [line for line in a.host.stderr if CARRIED in line]
        assert " rung=Server" in carried[-1], carried
        assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
            {"fileId": metas[0]["fileId"], "path": str(src)}]}) is None
        assert a.ok("start_transfer", {"sessionId": session}, timeout=120) is not False
        done = b.wait_event("onIncomingFileCompleted", timeout=120)
        assert digest(Path(done["savedPath"])) == digest(src)
    finally:
        for inst in made:
            inst.stop()

"""Two devices of one account over the WebRTC data path: A makes the account
through the page's commands, B joins it by enrollment; with PN_FORCE_WEBRTC
set, A's send to B, anchored on the signalling relay, skips the LAN probe
and moves its files over one data channel ("server-p2p") between the two
namespaces. An empty file, one of three blocks and a byte, and a larger one
(a gibibyte with PN_WEBRTC_LONG=1) land byte-identical, and both histories
hold the session. Two pn-headless and the TLS test server, each in a
namespace of its own on one segment. Needs root for `ip netns`."""

import json
import os
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from netns import segment_fixture
from paired_send import digest, random_file
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

segment = segment_fixture("pnwr")
ADDR = {"a": "10.87.0.1", "b": "10.87.0.2", "s": "10.87.0.3"}
LONG = os.environ.get("PN_WEBRTC_LONG") == "1"
BIG = 1024 * 1024 * 1024 if LONG else 24 * 1024 * 1024


def wait_until(ok, what, timeout=60):
    end = time.monotonic() + timeout
    while not ok():
        assert time.monotonic() < end, what()
        time.sleep(0.2)


def ws_registered(server, device):
    return any(e.get("ws") and e.get("device") == device and e.get("proof") == "ok" for e in server.requests())


def test_files_cross_one_data_channel_between_two_devices_of_one_account(segment, pn_server, headless_path,
                                                                         tmp_path):  # noqa: F811
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    url = "wss://%s:%d/ws" % (ADDR["s"], server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_FORCE_WEBRTC": "1", "PN_WEBRTC_STUN": "",
           "PN_LOG": "pn::svc::nearby=debug,pn::transport::webrtc=debug,pn=info,warn"}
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
        wait_until(lambda: ws_registered(server, b_id), lambda: server.requests()[-20:])

        src = tmp_path / "outbox"
        src.mkdir()
        empty = src / "empty.txt"
        empty.write_bytes(b"")
        big = src / "big.bin"
        random_file(big, BIG)
        probe = a.ok("read_file_meta", {"localPath": str(big), "blockSize": 0})
        edge = src / "edge.bin"
        edge.write_bytes(os.urandom(3 * probe["blockSize"] + 1))
        paths = [empty, edge, big]
        metas = [a.ok("read_file_meta", {"localPath": str(p), "blockSize": 0}) for p in paths]
        opened = a.call("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": metas}, timeout=180)
        assert opened["ok"], (opened, "".join(a.host.stderr[-40:]), "".join(b.host.stderr[-40:]))
        session = opened["value"]
        # The data channel, not the LAN: the probe was skipped and the offer
        # went out over the anchor.
        # The log lines come on standard error, read beside the answers: they may trail the session's.
        wait_until(lambda: any("forcing ServerP2p" in line for line in a.host.stderr),
                   lambda: "".join(a.host.stderr[-40:]), 10)
        wait_until(lambda: any("[pellun/webrtc] datachannel: open" in line for line in a.host.stderr),
                   lambda: "".join(a.host.stderr[-40:]), 10)
        assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
            {"fileId": m["fileId"], "path": str(p)} for m, p in zip(metas, paths)]}) is None
        assert a.ok("start_transfer", {"sessionId": session}, timeout=900 if LONG else 240) is not False
        done = {}
        while len(done) < len(paths):
            got = b.wait_event("onIncomingFileCompleted", timeout=900 if LONG else 240)
            done[Path(got["savedPath"]).name] = Path(got["savedPath"])
        for p in paths:
            assert digest(done[p.name]) == digest(p), p.name
        assert any("[pellun/webrtc] datachannel: open" in line for line in b.host.stderr)

        def records(inst):
            return [r for r in inst.ok("list_transfer_history") if session in json.dumps(r)]
        wait_until(lambda: records(a) and records(b),
                   lambda: (a.ok("list_transfer_history"), b.ok("list_transfer_history")))
        for inst in (a, b):
            [rec] = records(inst)
            assert "completed" in json.dumps(rec), rec
    finally:
        for inst in made:
            inst.stop()

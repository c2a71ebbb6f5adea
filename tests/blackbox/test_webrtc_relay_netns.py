"""Relay-only WebRTC between two devices of one account: with
PN_FORCE_RELAY set and coturn in a third namespace relaying on 203.0.113.1
(documentation range, no route out), the data channel carries the files
through the relay alone. Without a TURN server a forced relay builds no peer
connection and says why. The relay is reached over UDP while coturn takes
it, with no STUN server configured too (loopback candidates gathered), and
over TCP when coturn takes no UDP. A makes the account through the page's
commands, B joins by enrollment; the signalling relay is the anchor. 256 MiB
with PN_WEBRTC_LONG=1, a few MiB otherwise. Needs root for `ip netns`."""

import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from netns import segment_fixture
from paired_send import digest, random_file
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)
from server_waits import wait_until, ws_registered
from two_networks import enrolled

segment = segment_fixture("pnwt")
RELAY = "203.0.113.1"
ADDR = {"a": "10.88.0.1", "b": "10.88.0.2", "s": "10.88.0.3", "t": RELAY}
LONG = os.environ.get("PN_WEBRTC_LONG") == "1"
SIZE = 256 * 1024 * 1024 if LONG else 6 * 1024 * 1024
USER, PASS = "pn-user", "pn:pass word/1"
NO_TURN = ("[pellun/webrtc] PN_FORCE_RELAY=1 but NO usable TURN server configured — set PN_WEBRTC_TURN + "
           "PN_WEBRTC_TURN_USER/PASS; relay-only ICE has no relay and can never connect")


def enrolled_pair(segment, server, headless_path, tmp_path, env):  # noqa: F811
    url = "wss://%s:%d/ws" % (ADDR["s"], server.port)
    a = Instance(headless_path, segment.ns("a"), ADDR["a"], tmp_path / "a", env=env)
    b = Instance(headless_path, segment.ns("b"), ADDR["b"], tmp_path / "b", env=env)
    a.start(), b.start()
    b_id = enrolled(a, b, url)
    wait_until(lambda: ws_registered(server, b_id), lambda: server.requests()[-20:])
    return a, b, b_id


def relayed_bytes(log):
    """Bytes coturn received from its clients, over TCP and over UDP: its
    usage lines count since the last one; a TCP allocation's session says
    when its connection closes (the devices stop before coturn does)."""
    got, tcp = {}, set()
    for session, rb in re.findall(r"session (\d+): usage: .*?, rb=(\d+),", log):
        got[session] = got.get(session, 0) + int(rb)
    tcp.update(re.findall(r"session (\d+): (?:TCP socket closed|closed \(2nd stage\).*reason: TCP)", log))
    return {"TCP": sum(n for k, n in got.items() if k in tcp), "UDP": sum(n for k, n in got.items() if k not in tcp)}


# coturn's own switches, PN_WEBRTC_STUN (None: unset), the transport that carries the file
RELAY_CASES = {
    "udp-without-stun": ([], "", "UDP"),
    "udp-blocked": (["--no-udp"], None, "TCP"),
}


@pytest.mark.parametrize("case", RELAY_CASES)
def test_a_forced_relay_moves_the_files_through_coturn_alone(case, segment, pn_server, headless_path,
                                                             tmp_path):  # noqa: F811
    switches, stun, transport = RELAY_CASES[case]
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    turn = subprocess.Popen(
        ["ip", "netns", "exec", segment.ns("t"), "turnserver", "-n", f"--listening-ip={RELAY}", f"--relay-ip={RELAY}",
         "--min-port=49160", "--max-port=49200", "--no-cli", "--no-tls", "--no-dtls", *switches, "--lt-cred-mech",
         f"--user={USER}:{PASS}", "--realm=pellun.test", "--fingerprint", "--log-file=stdout", "--verbose"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_FORCE_WEBRTC": "1", "PN_FORCE_RELAY": "1",
           "PN_WEBRTC_TURN": f"turn:{RELAY}:3478", "PN_WEBRTC_TURN_USER": USER, "PN_WEBRTC_TURN_PASS": PASS,
           "PN_LOG": "pn::svc::nearby=debug,pn::transport::webrtc=debug,pn=info,warn"}
    if stun is not None:
        env["PN_WEBRTC_STUN"] = stun
    made = []
    try:
        a, b, b_id = enrolled_pair(segment, server, headless_path, tmp_path, env)
        made += [a, b]
        src = tmp_path / "relayed.bin"
        random_file(src, SIZE)
        metas = [a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})]
        opened = a.call("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": metas}, timeout=180)
        assert opened["ok"], (opened, "".join(a.host.stderr[-40:]), "".join(b.host.stderr[-40:]))
        session = opened["value"]
        # Only relay candidates: the probe's answer (sent to B) is the relay's.
        assert any("ICE policy = Relay" in line for line in a.host.stderr)
        assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
            {"fileId": metas[0]["fileId"], "path": str(src)}]}) is None
        assert a.ok("start_transfer", {"sessionId": session}, timeout=900 if LONG else 240) is not False
        done = b.wait_event("onIncomingFileCompleted", timeout=900 if LONG else 240)
        assert digest(Path(done["savedPath"])) == digest(src)
        assert b.ok("list_transfer_history") and session in json.dumps(b.ok("list_transfer_history"))
    finally:
        for inst in made:
            inst.stop()
        turn.terminate()
        log, _ = turn.communicate(timeout=30)
    # The relay carried the session: allocations on both sides.
    assert log.count("ALLOCATE processed, success") >= 2, log[-3000:]
    # UDP to coturn wherever it answers; TURN over TCP only when it does not.
    carried = relayed_bytes(log)
    other = "TCP" if transport == "UDP" else "UDP"
    assert carried[transport] >= SIZE // 2 and carried[other] < SIZE // 10, (carried, log[-3000:])


def test_a_forced_relay_without_turn_builds_no_peer_connection(segment, pn_server, headless_path, tmp_path):  # noqa: F811
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_FORCE_WEBRTC": "1", "PN_FORCE_RELAY": "1",
           "PN_LOG": "pn::svc::nearby=debug,pn=info,warn"}
    made = []
    try:
        a, b, b_id = enrolled_pair(segment, server, headless_path, tmp_path, env)
        made += [a, b]
        note = tmp_path / "note.bin"
        note.write_bytes(b"x" * 1000)
        metas = [a.ok("read_file_meta", {"localPath": str(note), "blockSize": 0})]
        opened = a.call("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": metas}, timeout=180)
        assert not opened["ok"], opened
        # Neither side could offer server-p2p: the probe built no connection.
        assert "PN_FORCE_WEBRTC set but server-p2p path unavailable" in opened["error"]["message"], opened
        assert any(NO_TURN in line for line in a.host.stderr), "".join(a.host.stderr[-30:])
        assert not any("ice gathering" in line for line in a.host.stderr)
    finally:
        for inst in made:
            inst.stop()

"""A send over "server-p2p" whose data channel drops mid-file goes on by
itself from the blocks the receiver committed. Two devices of one account
on networks of their own (A makes the account through the page's commands,
B joins it by enrollment over their home link, then the link goes); the
test server and coturn are in a third namespace that both reach and that
forwards nothing, so the data channel can only run through coturn's relay.
Once a quarter of the file is committed coturn is killed, and it comes back
30 s later with none of its allocations: the channel is dead for good. The
sender sees its stream stall, asks the receiver where it stands, and offers
the session a new channel; the receiver answers it over the same session,
and the file arrives whole, completed in both histories. The sender's stall
limit (60 s) is most of the test's minute and a half. 256 MiB with
PN_WEBRTC_LONG=1, 48 MiB otherwise. Needs root for `ip netns`."""

import os
import subprocess
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from paired_send import digest, random_file
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)
from server_waits import wait_until, ws_registered
from two_networks import RELAY, SERVER, enrolled, two_networks_fixture

networks = two_networks_fixture("pnwr")
LONG = os.environ.get("PN_WEBRTC_LONG") == "1"
SIZE = 256 * 1024 * 1024 if LONG else 48 * 1024 * 1024
USER, PASS = "pn-user", "pn:pass word/1"
OUTAGE_S = 30


def coturn(networks):
    return subprocess.Popen(
        ["ip", "netns", "exec", networks.ns("s"), "turnserver", "-n", f"--listening-ip={RELAY}",
         f"--relay-ip={RELAY}", "--min-port=49160", "--max-port=49200", "--no-cli", "--no-tls", "--no-dtls",
         "--lt-cred-mech", f"--user={USER}:{PASS}", "--realm=pellun.test", "--fingerprint", "--log-file=stdout",
         "--verbose"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def stop(turn):
    turn.terminate()
    return turn.communicate(timeout=30)[0]


def status_of(inst, session):
    for r in inst.ok("list_transfer_history"):
        if r["id"] == session:
            return r["status"]
    return None


def test_a_dropped_channel_is_offered_again_and_the_file_goes_on(networks, pn_server, headless_path,
                                                                  tmp_path):  # noqa: F811
    server = pn_server(tls_names=[SERVER], netns=networks.ns("s"), host=SERVER)
    turn = coturn(networks)
    first_log = ""
    url = "wss://%s:%d/ws" % (SERVER, server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_WEBRTC_STUN": f"stun:{RELAY}:3478",
           "PN_WEBRTC_TURN": f"turn:{RELAY}:3478", "PN_WEBRTC_TURN_USER": USER, "PN_WEBRTC_TURN_PASS": PASS,
           "PN_LOG": "pn::svc::nearby=debug,pn::svc::sessions=info,pn::transport::webrtc=debug,pn=info,warn"}
    made = []
    try:
        a = Instance(headless_path, networks.ns("a"), "", tmp_path / "a", env=env)
        made.append(a)
        b = Instance(headless_path, networks.ns("b"), "", tmp_path / "b", env=env)
        made.append(b)
        a.start(), b.start()
        b_id = enrolled(a, b, url)
        wait_until(lambda: ws_registered(server, b_id), lambda: server.requests()[-20:])
        networks.cut_home()

        src = tmp_path / "resumed.bin"
        random_file(src, SIZE)
        metas = [a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})]
        call = a.host.invoke("create_nearby_send_session_ble", {"nearbyDeviceId": b_id, "files": metas})
        step = a.wait_event("onGuidedStep", lambda p: p["lane"] == "server-p2p" and "consent" in p["action"],
                            timeout=180)
        assert a.ok("choose_transfer_path", {"sessionId": step["sessionId"], "path": "server-p2p",
                                             "consentInternet": True}) is None
        asked = b.wait_event("onGuidedStep", lambda p: p["lane"] == "server-p2p", timeout=180)
        assert b.ok("choose_transfer_path", {"sessionId": asked["sessionId"], "path": "server-p2p",
                                             "consentInternet": True}) is None
        opened = a.host.reply(call, timeout=240)
        assert opened["ok"], (opened, "".join(a.host.stderr[-60:]), "".join(b.host.stderr[-40:]))
        session = opened["value"]
        assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
            {"fileId": metas[0]["fileId"], "path": str(src)}]}) is None
        started = a.host.invoke("start_transfer", {"sessionId": session})

        # A quarter committed, then the relay goes; it comes back empty.
        a.wait_event("onProgress", lambda p: p["sessionId"] == session and p["committed_offset"] >= SIZE // 4,
                     timeout=300)
        first_log = stop(turn)
        cut_at = time.monotonic()
        time.sleep(OUTAGE_S)
        turn = coturn(networks)

        done = b.wait_event("onIncomingFileCompleted", timeout=900 if LONG else 400)
        assert time.monotonic() - cut_at > OUTAGE_S
        assert digest(Path(done["savedPath"])) == digest(src)
        reply = a.host.reply(started, timeout=120)
        assert reply["ok"], reply
        a_err, b_err = "".join(a.host.stderr), "".join(b.host.stderr)
        # The first channel died with the relay; a second one carried the rest.
        assert a_err.count("[pellun/webrtc] datachannel: open") >= 2, a_err[-6000:]
        assert "the sender offers this session a new data channel; answering it" in b_err, b_err[-6000:]
        restored = [e["payload"] for e in a.host.events if e["name"] == "onPathRestored"]
        assert restored and all(0 < r["resumed_at_offset"] < SIZE + SIZE // 8 for r in restored), restored
        for inst in (a, b):
            wait_until(lambda inst=inst: status_of(inst, session) == "completed",
                       lambda inst=inst: inst.ok("list_transfer_history"))
    finally:
        for inst in made:
            inst.stop()
        second_log = stop(turn)
    # Each coturn gave the two sides their allocations.
    assert first_log.count("ALLOCATE processed, success") >= 2, first_log[-3000:]
    assert second_log.count("ALLOCATE processed, success") >= 2, second_log[-3000:]

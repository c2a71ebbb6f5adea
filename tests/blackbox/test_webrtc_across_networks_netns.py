"""Two devices of one account on networks of their own, with no route
between them: A makes the account through the page's commands, B joins it
by enrollment over their home link, then the link goes. A third namespace
holds the test server and coturn (relaying on 203.0.113.1, which only it
holds) and forwards nothing. A's Bluetooth LE send command walks the
own-device ladder: `Ble` and `Lan` are skipped with their reasons, `Server`
opens on the signalling relay; no LAN candidate answers and nothing is
forced, so the files go over "server-p2p", whose data channel can only run
through coturn's relay. 256 MiB with PN_WEBRTC_LONG=1, a few MiB otherwise.
Needs root for `ip netns`."""

import json
import os
import re
import subprocess
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from paired_send import digest, random_file
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)
from server_waits import wait_until, ws_registered
from two_networks import RELAY, SERVER, enrolled, two_networks_fixture

networks = two_networks_fixture("pnxn")
LONG = os.environ.get("PN_WEBRTC_LONG") == "1"
SIZE = 256 * 1024 * 1024 if LONG else 6 * 1024 * 1024
USER, PASS = "pn-user", "pn:pass word/1"


def test_separated_devices_fall_to_the_relay_path_through_coturn(networks, pn_server, headless_path,
                                                                 tmp_path):  # noqa: F811
    server = pn_server(tls_names=[SERVER], netns=networks.ns("s"), host=SERVER)
    turn = subprocess.Popen(
        ["ip", "netns", "exec", networks.ns("s"), "turnserver", "-n", f"--listening-ip={RELAY}",
         f"--relay-ip={RELAY}", "--min-port=49160", "--max-port=49200", "--no-cli", "--no-tls", "--no-dtls",
         "--lt-cred-mech", f"--user={USER}:{PASS}", "--realm=pellun.test", "--fingerprint", "--log-file=stdout",
         "--verbose"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    url = "wss://%s:%d/ws" % (SERVER, server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_WEBRTC_STUN": f"stun:{RELAY}:3478",
           "PN_WEBRTC_TURN": f"turn:{RELAY}:3478", "PN_WEBRTC_TURN_USER": USER, "PN_WEBRTC_TURN_PASS": PASS,
           "PN_LOG": "pn::svc::nearby=debug,pn::transport::webrtc=debug,pn=info,warn"}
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
        # No peer Wi-Fi radio here: nothing to offer but the relay's path.
        for inst in (a, b):
            assert not any(inst.ok("peer_wifi_capabilities").values())

        src = tmp_path / "across.bin"
        random_file(src, SIZE)
        metas = [a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})]
        call = a.host.invoke("create_nearby_send_session_ble", {"nearbyDeviceId": b_id, "files": metas})
        # Only the internet path is left: the user is asked, and agrees.
        step = a.wait_event("onGuidedStep", lambda p: p["lane"] == "server-p2p" and "consent" in p["action"],
                            timeout=180)
        assert a.ok("choose_transfer_path", {"sessionId": step["sessionId"], "path": "server-p2p",
                                             "consentInternet": True}) is None
        # B's user is asked about the path too, and takes it.
        asked = b.wait_event("onGuidedStep", lambda p: p["lane"] == "server-p2p", timeout=180)
        assert b.ok("choose_transfer_path", {"sessionId": asked["sessionId"], "path": "server-p2p",
                                             "consentInternet": True}) is None
        opened = a.host.reply(call, timeout=240)
        assert opened["ok"], (opened, "".join(a.host.stderr[-60:]), "".join(b.host.stderr[-40:]))
        session = opened["value"]

        lines = [line for line in a.host.stderr if "pn::svc::nearby send ladder:" in line]
        tried = [re.search(r"rung=(\w+)", line).group(1) for line in lines if "trying the next rung" in line]
        assert tried == ["Ble", "Lan", "Server"], lines
        skipped = [line for line in lines if "rung SKIPPED" in line]
        assert len(skipped) == 2 and "rung=Ble why=BLE: " in skipped[0] and "rung=Lan why=LAN: " in skipped[1], lines
        assert any("anchor OPEN" in line and "rung=Server" in line and "class=ServerSignal" in line for line in lines)

        assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
            {"fileId": metas[0]["fileId"], "path": str(src)}]}) is None
        assert a.ok("start_transfer", {"sessionId": session}, timeout=900 if LONG else 240) is not False
        done = b.wait_event("onIncomingFileCompleted", timeout=900 if LONG else 240)
        assert digest(Path(done["savedPath"])) == digest(src)
        assert any("server-p2p" in line for line in a.host.stderr + b.host.stderr)
        for inst in (a, b):
            assert session in json.dumps(inst.ok("list_transfer_history"))
    finally:
        for inst in made:
            inst.stop()
        turn.terminate()
        log, _ = turn.communicate(timeout=30)
    # The relay carried the channel: an allocation for each side.
    assert log.count("ALLOCATE processed, success") >= 2, log[-3000:]

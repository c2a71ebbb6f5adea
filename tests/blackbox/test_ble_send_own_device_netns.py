"""The Bluetooth LE send command to another device of the user's account:
A makes the account through the page's commands, B joins it by
enrollment. A's `create_nearby_send_session_ble` walks the own-device
ladder: `Ble` (no radio here) and `Lan` (no control address known) are
skipped with their reasons, `Server` opens on the signalling relay, and
with PN_FORCE_WEBRTC the files cross one data channel ("server-p2p").
Both histories hold the session. Two pn-headless and the TLS test server,
each in a namespace of its own on one segment. Needs root for `ip netns`."""

import json
import re
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from netns import segment_fixture
from paired_send import digest, random_file
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)
from server_waits import wait_until, ws_registered
from two_networks import enrolled

segment = segment_fixture("pnow")
ADDR = {"a": "10.84.0.1", "b": "10.84.0.2", "s": "10.84.0.3"}
SIZE = 6 * 1024 * 1024


def ladder_lines(inst):
    return [line for line in inst.host.stderr if "pn::svc::nearby send ladder:" in line]


def test_the_ble_commands_send_to_an_own_device_skips_ble_and_lan_and_opens_the_relay(
        segment, pn_server, headless_path, tmp_path):  # noqa: F811
    segment.up(ADDR)
    server = pn_server(tls_names=[ADDR["s"]], netns=segment.ns("s"), host=ADDR["s"])
    url = "wss://%s:%d/ws" % (ADDR["s"], server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_FORCE_WEBRTC": "1", "PN_WEBRTC_STUN": "",
           "PN_LOG": "pn::svc::nearby=debug,pn=info,warn"}
    made = []
    try:
        a = Instance(headless_path, segment.ns("a"), ADDR["a"], tmp_path / "a", env=env)
        made.append(a)
        b = Instance(headless_path, segment.ns("b"), ADDR["b"], tmp_path / "b", env=env)
        made.append(b)
        a.start(), b.start()
        b_id = enrolled(a, b, url)
        wait_until(lambda: ws_registered(server, b_id), lambda: server.requests()[-20:])

        src = tmp_path / "own.bin"
        random_file(src, SIZE)
        metas = [a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})]
        opened = a.call("create_nearby_send_session_ble", {"nearbyDeviceId": b_id, "files": metas}, timeout=180)
        assert opened["ok"], (opened, "".join(a.host.stderr[-40:]), "".join(b.host.stderr[-40:]))
        session = opened["value"]

        lines = ladder_lines(a)
        tried = [re.search(r"rung=(\w+)", line).group(1) for line in lines if "trying the next rung" in line]
        assert tried == ["Ble", "Lan", "Server"], lines
        skipped = [line for line in lines if "rung SKIPPED" in line]
        assert len(skipped) == 2 and "rung=Ble" in skipped[0] and "rung=Lan" in skipped[1], lines
        assert "why=LAN: no known control address for this peer" in skipped[1], skipped
        assert any("anchor OPEN" in line and "rung=Server" in line and "class=ServerSignal" in line for line in lines)

        assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
            {"fileId": metas[0]["fileId"], "path": str(src)}]}) is None
        assert a.ok("start_transfer", {"sessionId": session}, timeout=240) is not False
        done = b.wait_event("onIncomingFileCompleted", timeout=240)
        assert digest(Path(done["savedPath"])) == digest(src)
        assert session in json.dumps(a.ok("list_transfer_history"))
        assert session in json.dumps(b.ok("list_transfer_history"))
        assert any("server-p2p" in line for line in a.host.stderr + b.host.stderr)
    finally:
        for inst in made:
            inst.stop()

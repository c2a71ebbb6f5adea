"""A send between two devices of one account that reach each other only by
awdl. A makes the account through the page's commands, B joins it by
enrollment over their home link; then the home link goes and each is on a
network of its own, reaching only the test server. pn-headless gives each a
stand-in awdl link (a Unix seqpacket socket in a directory both namespaces
see, its only lane awdl, PN_HEADLESS_AWDL_DIR). A's Bluetooth LE send
command walks the own-device ladder to the signalling relay; no LAN
candidate of B answers, so both elect awdl, adopt the link with each
other's tokens, B serves the lane bridge and A dials through it: the
confirming dial and the file cross the lane multiplexer as "lan-direct",
and each side lets the link go once after. Needs root for `ip netns`."""

import json
import shutil
import tempfile
from pathlib import Path

import pytest

from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from paired_send import digest, random_file
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)
from server_waits import wait_until, ws_registered
from two_networks import SERVER, enrolled, two_networks_fixture

networks = two_networks_fixture("pnaw")
SIZE = 8 * 1024 * 1024


@pytest.fixture
def link_dir():
    # Short: the socket's path holds two tokens and must fit sun_path.
    d = tempfile.mkdtemp(prefix="pnaw-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def stderr(inst):
    return "".join(inst.host.stderr)


def metric(inst, name):
    return json.loads(inst.ok("debug_snapshot"))["metrics"]["counters"].get(name, 0)


def test_a_send_between_devices_with_only_awdl_crosses_the_lane_bridge(networks, pn_server, headless_path,
                                                                      link_dir, tmp_path):  # noqa: F811
    server = pn_server(tls_names=[SERVER], netns=networks.ns("s"), host=SERVER)
    url = "wss://%s:%d/ws" % (SERVER, server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_WEBRTC_STUN": "", "PN_HEADLESS_AWDL_DIR": link_dir,
           "PN_LOG": "pn::svc::peer_wifi=debug,pn::wire::awdl=info,pn=info,warn"}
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
        for inst in (a, b):
            caps = inst.ok("peer_wifi_capabilities")
            assert caps["awdl"] and not caps["can_host_ap"] and not caps["can_join_ap"], caps

        src = tmp_path / "bridged.bin"
        random_file(src, SIZE)
        metas = [a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})]
        opened = a.call("create_nearby_send_session_ble", {"nearbyDeviceId": b_id, "files": metas}, timeout=180)
        assert opened["ok"], (opened, stderr(a)[-6000:], stderr(b)[-6000:])
        session = opened["value"]
        assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
            {"fileId": metas[0]["fileId"], "path": str(src)}]}) is None
        assert a.ok("start_transfer", {"sessionId": session}, timeout=240) is not False, stderr(a)[-6000:]
        done = b.wait_event("onIncomingFileCompleted", timeout=240)
        assert digest(Path(done["savedPath"])) == digest(src)

        # Both elected awdl and formed over the stand-in link; A dialed, B served.
        for inst in (a, b):
            formed = [line for line in inst.host.stderr if "direct wi-fi group formed with" in line]
            assert len(formed) == 1 and formed[0].rstrip().endswith("role=awdl"), stderr(inst)[-6000:]
            assert "link up on" in stderr(inst), stderr(inst)[-4000:]
        assert "awdl bridge dialable on" in stderr(a), stderr(a)[-4000:]
        assert "awdl bridge dialable on" not in stderr(b)
        assert "the peer confirmed the group link" in stderr(a)

        # The file went over the bridge as the LAN data plane.
        listed = a.ok("list_transfer_history")
        records = listed if isinstance(listed, list) else listed.get("records", [])
        [record] = [r for r in records if session in json.dumps(r)]
        assert "lan-direct" in json.dumps(record) and "completed" in json.dumps(record), record

        # Each side lets the link go once when its transfer is over.
        for inst in (a, b):
            wait_until(lambda: metric(inst, "peer_wifi.teardowns") == 1, lambda: stderr(inst)[-4000:], timeout=120)
            wait_until(lambda: "released the link" in stderr(inst), lambda: stderr(inst)[-4000:], timeout=30)
            assert metric(inst, "peer_wifi.groups_formed") == 1
            assert metric(inst, "peer_wifi.formations_failed") == 0
            assert stderr(inst).count("released the link") == 1
    finally:
        for inst in made:
            inst.stop()

"""A direct Wi-Fi group between two devices of one account that have no
other route to each other. A makes the account through the page's commands,
B joins it by enrollment over their home link; then the home link goes and
each is on a network of its own, reaching only the test server. pn-headless
gives each a stand-in peer Wi-Fi radio whose group is a veth pair on
10.99.0.0/24 between the two namespaces. A's Bluetooth LE send command
walks the own-device ladder to the signalling relay; no LAN candidate of B
answers, so the two elect roles (the device with the smaller id hosts),
form the group over the relay anchor, confirm it and move the file as
"lan-direct" across the group address; each side tears its group down
after, the receiver though its relay anchor stays open.
Needs root for `ip netns`."""

import json
import re
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from paired_send import digest, random_file
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)
from server_waits import wait_until, ws_registered
from two_networks import SERVER, enrolled, two_networks_fixture

networks = two_networks_fixture("pnpw")
SIZE = 24 * 1024 * 1024


def history(inst):
    """The records of a device's transfer history, as the page lists them."""
    listed = inst.ok("list_transfer_history")
    return listed if isinstance(listed, list) else listed.get("records", [])


def stderr(inst):
    return "".join(inst.host.stderr)


def metrics(inst):
    return json.loads(inst.ok("debug_snapshot"))["metrics"]


def metric(inst, name):
    return metrics(inst)["counters"].get(name, 0)


def send(a, b, b_id, src):
    """A's Bluetooth LE send of one file to B, to B's saved copy; its session id."""
    metas = [a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})]
    opened = a.call("create_nearby_send_session_ble", {"nearbyDeviceId": b_id, "files": metas}, timeout=180)
    assert opened["ok"], (opened, stderr(a)[-6000:], stderr(b)[-6000:])
    session = opened["value"]
    assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
        {"fileId": metas[0]["fileId"], "path": str(src)}]}) is None
    assert a.ok("start_transfer", {"sessionId": session}, timeout=240) is not False, stderr(a)[-6000:]
    done = b.wait_event("onIncomingFileCompleted", timeout=240)
    assert digest(Path(done["savedPath"])) == digest(src)
    return session


def test_a_send_between_separated_devices_forms_a_group_and_crosses_it(networks, pn_server, headless_path,
                                                                       tmp_path):  # noqa: F811
    server = pn_server(tls_names=[SERVER], netns=networks.ns("s"), host=SERVER)
    url = "wss://%s:%d/ws" % (SERVER, server.port)
    env = {"SSL_CERT_FILE": server.ca.ca_file, "PN_WEBRTC_STUN": "",
           "PN_LOG": "pn::svc::nearby=debug,pn::svc::peer_wifi=debug,pn=info,warn"}
    made = []
    try:
        a = Instance(headless_path, networks.ns("a"), "", tmp_path / "a",
                     env={**env, "PN_HEADLESS_PEER_WIFI_VETH": networks.ns("b")})
        made.append(a)
        b = Instance(headless_path, networks.ns("b"), "", tmp_path / "b",
                     env={**env, "PN_HEADLESS_PEER_WIFI_VETH": networks.ns("a")})
        made.append(b)
        a.start(), b.start()
        b_id = enrolled(a, b, url)
        a_id = a.ok("get_device_id")
        wait_until(lambda: ws_registered(server, b_id), lambda: server.requests()[-20:])
        networks.cut_home()

        for inst in (a, b):
            caps = inst.ok("peer_wifi_capabilities")
            assert caps["can_host_ap"] and caps["can_join_ap"], caps

        src = tmp_path / "grouped.bin"
        random_file(src, SIZE)
        session = send(a, b, b_id, src)

        # The relay anchored the send: the rungs before it did not apply.
        lines = [line for line in a.host.stderr if "pn::svc::nearby send ladder:" in line]
        assert any("anchor OPEN" in line and "rung=Server" in line for line in lines), lines

        # The smaller id hosted; the other joined at the host's address.
        host, joiner = (a, b) if a_id < b_id else (b, a)
        assert re.search(r"hosting group \d+ on pnpw0 at 10\.99\.0\.1", stderr(host)), stderr(host)[-4000:]
        assert "joined group" in stderr(joiner) and "hosting group" not in stderr(joiner)
        for inst, role in ((host, "host-ap"), (joiner, "join-ap")):
            formed = [line for line in inst.host.stderr if "direct wi-fi group formed with" in line]
            assert len(formed) == 1 and formed[0].rstrip().endswith(f"role={role}"), formed

        # Each side releases its group once the transfer is over: the sender
        # when its session ends, the receiver a grace after its receive
        # settled, though the relay anchor stays open. The pair is gone while
        # both still run, and the host's counters say it carried the file.
        for inst in (a, b):
            wait_until(lambda: metric(inst, "peer_wifi.teardowns") == 1, lambda: metrics(inst), timeout=120)
        for inst in (a, b):
            assert metric(inst, "peer_wifi.teardowns") == 1, metrics(inst)
            assert metric(inst, "peer_wifi.groups_formed") == 1, metrics(inst)
            assert metric(inst, "peer_wifi.formations_failed") == 0, metrics(inst)
        wait_until(lambda: "pnpw0" not in networks.links("a") + networks.links("b"),
                   lambda: (networks.links("a"), networks.links("b")), timeout=60)

        # Both histories hold it, on the LAN data plane over the group.
        for inst in (a, b):
            [record] = [r for r in history(inst) if session in json.dumps(r)]
            assert "lan-direct" in json.dumps(record) and "completed" in json.dumps(record), record

        # The host's pair carried the file: the group was the only way across.
        torn = r"tearing down group \d+: rx_bytes=(\d+) tx_bytes=(\d+)"
        wait_until(lambda: re.search(torn, stderr(host)), lambda: stderr(host)[-4000:], timeout=30)
        counted = re.search(torn, stderr(host))
        assert counted and int(counted.group(1)) + int(counted.group(2)) >= SIZE, stderr(host)[-4000:]

        # B's settled session gave the relay wire back to its listener: the
        # next send to B is served, over a group of its own.
        again = tmp_path / "again.bin"
        random_file(again, 1024 * 1024)
        send(a, b, b_id, again)
        for inst in (a, b):
            wait_until(lambda: metric(inst, "peer_wifi.teardowns") == 2, lambda: metrics(inst), timeout=120)
            assert metric(inst, "peer_wifi.groups_formed") == 2, metrics(inst)
    finally:
        for inst in made:
            inst.stop()
    for x in ("a", "b"):
        assert "pnpw0" not in networks.links(x)

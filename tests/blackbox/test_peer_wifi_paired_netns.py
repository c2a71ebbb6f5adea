"""A direct Wi-Fi group between two paired devices of different accounts.
Each makes an account of its own through the page's commands; they pair by
the words over their LAN and keep a proven Bluetooth LE link on one
pn-ble-sim medium; then B's LAN goes, so nothing but the radio joins them.
pn-headless gives each a stand-in peer Wi-Fi radio whose group is a veth
pair on 10.99.0.0/24 between the two namespaces. A's send walks the paired
ladder to the Bluetooth LE anchor; no LAN candidate of B answers, so the two
elect roles (the smaller id hosts), form the group over the anchor, confirm
it and move the file as "lan-direct" across the group address; each side
tears its group down after. Needs root for `ip netns`."""

import json
import os
import queue
import re
import signal
import time
from pathlib import Path

import pytest

from ble_broker import start_broker
from headless import headless_path  # noqa: F401 (fixture)
from instances import Instance
from netns import Segment, namespaces_permitted, sh
from paired_send import digest, random_file
from test_ble_control_netns import BLE_SIM, phases
from test_pairing_commands_netns import pair_by_words, visible

SIZE = 16 * 1024 * 1024


def stderr(inst):
    return "".join(inst.host.stderr)


def metric(inst, name):
    return json.loads(inst.ok("debug_snapshot"))["metrics"]["counters"].get(name, 0)


def wait_until(check, what, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.2)
    raise AssertionError(what())


def pump_until(insts, check, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end and not check():
        for inst in insts:
            try:
                inst.host.take(timeout=0.1)
            except queue.Empty:
                pass
    return check()


@pytest.fixture
def medium(sock_dir):
    sock = os.path.join(sock_dir, "medium.sock")
    proc = start_broker(BLE_SIM, sock)
    yield sock
    os.kill(proc.pid, signal.SIGTERM)
    proc.wait(timeout=10)


def test_paired_devices_of_two_accounts_with_no_lan_send_over_a_direct_group(medium, headless_path,
                                                                              tmp_path):  # noqa: F811
    namespaces_permitted("pnpp")
    seg = Segment("pnpp")
    made = []
    try:
        seg.up({"a": "192.168.83.1", "b": "192.168.83.2"})
        env = {"PN_BLE_SIM_SOCKET": medium, "PN_WEBRTC_STUN": "",
               "PN_LOG": "pn::svc::nearby=debug,pn::svc::peer_wifi=debug,pn=info,warn"}
        a = Instance(headless_path, seg.ns("a"), "", tmp_path / "a",
                     env={**env, "PN_HEADLESS_PEER_WIFI_VETH": seg.ns("b")})
        made.append(a)
        b = Instance(headless_path, seg.ns("b"), "", tmp_path / "b",
                     env={**env, "PN_HEADLESS_PEER_WIFI_VETH": seg.ns("a")})
        made.append(b)
        for inst, name in ((a, "desk"), (b, "laptop")):
            inst.start()
            assert inst.ok("register_peer_phase_listener") is None
            assert inst.ok("create_account", {"displayName": name}) is None
        assert a.ok("get_account_id") != b.ok("get_account_id")

        a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
        for inst in (a, b):
            visible(inst)
        a.wait_event("onNearbyDeviceAppeared", lambda p: b_id in str(p), timeout=30)
        pair_by_words(a, b, b_id)
        for inst in (b, a):
            assert inst.ok("start_ble_control") == {"running": True, "canAdvertise": True}
        assert pump_until((a, b), lambda: "up-auth" in phases(a, b_id) and "up-auth" in phases(b, a_id), 60), (
            phases(a, b_id), phases(b, a_id))

        # B's LAN goes: the radio is all that joins them.
        sh("ip", "netns", "exec", seg.ns("b"), "ip", "link", "del", "pnlan0")
        for inst in (a, b):
            caps = inst.ok("peer_wifi_capabilities")
            assert caps["can_host_ap"] and caps["can_join_ap"], caps

        src = tmp_path / "grouped.bin"
        random_file(src, SIZE)
        meta = a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})
        opening = a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": [meta]})
        card = b.wait_event("onIncomingNearbySession", timeout=180)
        assert b.ok("accept_nearby_incoming", {"sessionId": card["session"]["sessionId"]}) is None
        opened = a.host.reply(opening, timeout=180)
        assert opened["ok"], (opened, stderr(a)[-6000:], stderr(b)[-6000:])
        session = opened["value"]
        assert a.ok("set_send_file_paths", {"sessionId": session,
                                            "paths": [{"fileId": meta["fileId"], "path": str(src)}]}) is None
        started = a.host.reply(a.host.invoke("start_transfer", {"sessionId": session}), timeout=240)
        assert started["ok"], (started, stderr(a)[-6000:])
        done = b.wait_event("onIncomingFileCompleted", timeout=240)
        assert digest(Path(done["savedPath"])) == digest(src)

        assert "send ladder: this rung carried the send device=" + b_id[:16] + " rung=Ble class=Ble" in stderr(a)
        # The smaller id hosted; the other joined at the host's address.
        host, joiner = (a, b) if a_id < b_id else (b, a)
        assert re.search(r"hosting group \d+ on pnpw0 at 10\.99\.0\.1", stderr(host)), stderr(host)[-4000:]
        assert "joined group" in stderr(joiner) and "hosting group" not in stderr(joiner)
        for inst, role in ((host, "host-ap"), (joiner, "join-ap")):
            formed = [line for line in inst.host.stderr if "direct wi-fi group formed with" in line]
            assert len(formed) == 1 and formed[0].rstrip().endswith(f"role={role}"), formed
        assert "direct wi-fi link refused" not in stderr(b)

        # Both sides let the group go once the transfer is over.
        for inst in (a, b):
            wait_until(lambda: metric(inst, "peer_wifi.teardowns") == 1, lambda: stderr(inst)[-4000:], timeout=120)
            assert metric(inst, "peer_wifi.groups_formed") == 1
            assert metric(inst, "peer_wifi.formations_failed") == 0
        for inst in (a, b):
            wait_until(lambda: session in json.dumps(inst.ok("list_transfer_history")),
                       lambda: inst.ok("list_transfer_history"), timeout=30)
            [record] = [r for r in inst.ok("list_transfer_history") if r["id"] == session]
            assert record["path_class"] == "lan-direct" and "completed" in json.dumps(record), record

        # The host's pair carried the file: the group was the only way across.
        torn = r"tearing down group \d+: rx_bytes=(\d+) tx_bytes=(\d+)"
        wait_until(lambda: re.search(torn, stderr(host)), lambda: stderr(host)[-4000:], timeout=30)
        counted = re.search(torn, stderr(host))
        assert int(counted.group(1)) + int(counted.group(2)) >= SIZE, stderr(host)[-4000:]
    finally:
        for inst in made:
            inst.stop()
        seg.down()

"""Two devices of one account, not paired, on the simulated Bluetooth medium
alone (each pn-headless in a namespace with nothing but its loopback): one
sees the other's identity beacon, dials it, and the link is authenticated by
the certificate key exchange. Needs root for `ip netns`."""

import json
import time

import pytest

from headless import headless_path  # noqa: F401 (fixture)
from test_quick_share_ble_netns import two_alone

SEED = bytes([0x6D] * 32)


@pytest.fixture
def siblings(headless_path, tmp_path, sock_dir, pnctl_json):  # noqa: F811
    with two_alone(headless_path, tmp_path, sock_dir, "pqs") as (made, _):
        # One account's seed on both: the devices are siblings.
        infos = [pnctl_json("identity-create", str(inst.home / "data" / "pellun"), SEED.hex(), x, "desktop",
                            env=inst.env) for inst, x in zip(made, ("a", "b"))]
        for inst, other in ((made[0], infos[1]), (made[1], infos[0])):
            pnctl_json("roster-add-cert", str(inst.home / "data" / "pellun"), other["cert_body"], other["cert_sig"],
                       env=inst.env)
        for inst in made:
            inst.start()
        yield made[0], made[1], infos


def test_siblings_authenticate_a_link_by_their_certificates(siblings):
    a, b, infos = siblings
    ids = {a: infos[0]["device_id"], b: infos[1]["device_id"]}
    assert a.ok("get_nearby_device_id") == ids[a]
    for inst in (a, b):
        assert inst.ok("register_peer_phase_listener") is None
        inst.radio_on()
    end = time.monotonic() + 40
    dialler = None
    while time.monotonic() < end and dialler is None:
        for inst in (a, b):
            if "BLE control link AUTHENTICATED (cert KEX)" in inst.err():
                dialler = inst
        time.sleep(0.1)
    assert dialler is not None, (a.err()[-3000:], b.err()[-3000:])
    other = b if dialler is a else a
    line = [x for x in dialler.err().splitlines() if "BLE control link AUTHENTICATED (cert KEX)" in x][0]
    assert f"peer={ids[other][:16]}" in line and "friend=false" in line, line
    assert other.said("answered a BLE control-link authentication (cert KEX)")
    answered = [x for x in other.err().splitlines() if "answered a BLE control-link authentication" in x][0]
    assert f"peer={ids[dialler][:16]}" in answered, answered
    # The dialler's redial of the peer stands down: its attempts start afresh.
    wire = json.loads(dialler.ok("debug_snapshot"))["services"]["ble_wire"]
    rows = [r for r in wire["reconnect_peers"] if r["peer"] == ids[other][:16]]
    assert rows and rows[0]["attempts"] == 0, wire
    # Both ends hold the link as authenticated.
    for inst in (a, b):
        end = time.monotonic() + 10
        while not [e for e in inst.host.events if e["name"] == "onPeerLinkState" and e["payload"]["phase"] == "up-auth"]:
            assert time.monotonic() < end, [e for e in inst.host.events if e["name"] == "onPeerLinkState"]
            try:
                inst.host.take(timeout=0.2)
            except Exception:
                pass

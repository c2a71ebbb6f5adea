"""The BLE radio on the simulated medium: two `pnctl ble-radio` in two
network namespaces share one pn-ble-sim broker over its Unix socket."""

import json
import os
import random
import signal
import subprocess
import time

import pytest

from ble_broker import start_broker
from headless import Headless, headless_env, headless_path  # noqa: F401
from netns import NsRun, segment_fixture

PNCTL = os.environ.get("PNCTL", "pnctl")
BLE_SIM = os.environ.get("PN_BLE_SIM", os.path.join(os.path.dirname(PNCTL), "pn-ble-sim"))

segment = segment_fixture("pnble")


@pytest.fixture
def broker(sock_dir):
    sock = os.path.join(sock_dir, "medium.sock")
    proc = start_broker(BLE_SIM, sock)
    assert os.stat(sock).st_mode & 0o777 == 0o600
    yield sock
    os.kill(proc.pid, signal.SIGTERM)
    proc.wait(timeout=10)


def ctl(sock, *words):
    r = subprocess.run([BLE_SIM, "ctl", sock, *map(str, words)], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    return r.stdout


def radio(segment, x, sock):
    run = NsRun(PNCTL, segment.ns(x), ["ble-radio"], {"PN_BLE_SIM_SOCKET": sock}, stdin=True)
    run.conn_id = run.wait_for("address", timeout=20)["conn_id"]
    return run


def said(run, text, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if any(text in line for line in run.stderr):
            return True
        time.sleep(0.05)
    return False


@pytest.fixture
def pair(segment, broker):
    segment.up({"a": "10.77.0.1", "b": "10.77.0.2"})
    a, b = radio(segment, "a", broker), radio(segment, "b", broker)
    yield a, b
    for r in (a, b):
        r.kill()


def link(a, b, beacon="02" + "11" * 8):
    a.say(f"advertise {beacon}")
    b.say("scan")
    assert b.wait_for(lambda e: e["event"] == "sighting" and e["conn_id"] == a.conn_id, timeout=10)
    b.say(f"connect {a.conn_id}")
    return b.wait_for(lambda e: e["event"] == "connected" and e["conn_id"] == a.conn_id, timeout=15)


def test_a_beacon_that_fits_arrives_byte_exact_and_an_overlong_one_is_never_sighted(pair):
    a, b = pair
    beacon = "02" + "a1b2c3d4e5f60718"
    a.say(f"advertise {beacon}")
    b.say("scan")
    seen = b.wait_for(lambda e: e["event"] == "sighting" and e["conn_id"] == a.conn_id, timeout=10)
    assert seen and seen["beacon"] == beacon
    assert said(a, "headroom Some(1) of 31")

    a.say("advertise " + "02" + "ab" * 11)
    assert said(a, "headroom None of 31")
    assert said(a, "ERROR advertising started WITHOUT all advertisement data")
    time.sleep(2.5)  # two scan intervals
    later = [e for e in b.events("sighting") if e["conn_id"] == a.conn_id and e["beacon"] != beacon]
    assert later == []


@pytest.mark.parametrize("pdu,mtu", [(20, 23), (600, 517)])
def test_frames_of_mtu_minus_three_arrive_in_order_and_one_byte_more_is_discarded(pair, broker, pdu, mtu):
    a, b = pair
    ctl(broker, "pdu", a.conn_id, pdu)
    ctl(broker, "pdu", b.conn_id, 700)
    up = link(a, b)
    assert up and up["att_mtu"] == mtu and up["is_central"] is True
    rng = random.Random(pdu)
    count = 2000 if mtu == 23 else 200
    ab = [rng.randbytes(mtu - 3).hex() for _ in range(count)]
    ba = [rng.randbytes(mtu - 3).hex() for _ in range(count)]
    for f in ab:
        b.say(f"send {a.conn_id} {f}")
    got = []
    end = time.monotonic() + 120
    while len(got) < count and time.monotonic() < end:
        ev = a.wait_for(lambda e: e["event"] in ("frame", "connected"), timeout=10)
        if ev is None:
            break
        if ev["event"] == "connected":
            assert not got, "the link came after a frame"
            assert ev["conn_id"] == b.conn_id and ev["att_mtu"] == mtu and ev["is_central"] is False
            continue
        got.append(ev["hex"])
    assert got == ab
    assert a.events("connected"), "A never heard of the link"
    for f in ba:
        a.say(f"send {b.conn_id} {f}")
    back = []
    end = time.monotonic() + 120
    while len(back) < count and time.monotonic() < end:
        ev = b.wait_for("frame", timeout=10)
        if ev is None:
            break
        back.append(ev["hex"])
    assert back == ba

    b.say(f"send {a.conn_id} {'00' * (mtu - 2)}")
    assert b.wait_for("frame_discarded", timeout=10)["conn_id"] == a.conn_id
    assert said(b, "send_frame failed (central): frame write returned GattCommunicationStatus(2)")


def test_transient_connects_power_cycles_and_caps(pair, broker):
    a, b = pair
    b.say("advertise 02" + "22" * 8)
    a.say("advertise 02" + "11" * 8)
    b.say("scan")
    a.say("scan")
    assert b.wait_for(lambda e: e["event"] == "sighting" and e["conn_id"] == a.conn_id, timeout=10)

    ctl(broker, "transient", a.conn_id, 2)
    b.say(f"connect {a.conn_id}")
    assert b.wait_for(lambda e: e["event"] == "connected" and e["conn_id"] == a.conn_id, timeout=15)
    assert said(b, "re-dialing (attempt 2/3)") and said(b, "re-dialing (attempt 3/3)")
    b.say(f"disconnect {a.conn_id}")

    ctl(broker, "transient", a.conn_id, 3)
    b.say(f"connect {a.conn_id}")
    assert b.wait_for(lambda e: e["event"] == "dial_failed" and e["conn_id"] == a.conn_id, timeout=15)
    assert said(b, "(transient) — treating as connect failure")

    ctl(broker, "transient", a.conn_id, 0)
    b.say(f"connect {a.conn_id}")
    assert b.wait_for(lambda e: e["event"] == "connected" and e["conn_id"] == a.conn_id, timeout=15)
    b.say(f"send {a.conn_id} 0102")
    assert a.wait_for(lambda e: e["event"] == "frame" and e["conn_id"] == b.conn_id, timeout=10)

    ctl(broker, "power", b.conn_id, "off")
    assert b.wait_for(lambda e: e["event"] == "link_lost" and e["conn_id"] == a.conn_id, timeout=10)
    assert a.wait_for(lambda e: e["event"] == "link_lost" and e["conn_id"] == b.conn_id, timeout=10)
    b.say("links")
    assert b.wait_for("links", timeout=10)["conn_ids"] == []

    a.lines.queue.clear()
    ctl(broker, "power", b.conn_id, "on")
    assert b.wait_for(lambda e: e["event"] == "radio_caps", timeout=10)["caps"] == [1, 1, 1, 0]
    assert a.wait_for(lambda e: e["event"] == "sighting" and e["conn_id"] == b.conn_id, timeout=10)
    b.say("caps")
    assert b.wait_for("caps", timeout=10)["caps"] == [1, 1, 1, 0]


def test_a_radio_without_a_broker_says_why(segment, sock_dir):
    segment.up({"a": "10.77.0.1"})
    run = NsRun(PNCTL, segment.ns("a"), ["ble-radio"], {"PN_BLE_SIM_SOCKET": os.path.join(sock_dir, "none.sock")}, stdin=True)
    assert run.finish(timeout=30) == 1
    assert "cannot reach the ble medium" in "".join(run.stderr)


def open_core(segment, x, headless_path, env):
    host = Headless(headless_path, env, prefix=("ip", "netns", "exec", segment.ns(x)))
    reply = host.call("new_core", {"downloadDir": None})
    assert reply["ok"] is True, reply
    return host


def test_new_core_builds_its_radio_on_the_medium_or_says_why_not(segment, broker, headless_path, headless_env):
    segment.up({"a": "10.77.0.1"})

    # No variable: the probe's no-adapter line, then the caller's.
    host = open_core(segment, "a", headless_path, headless_env)
    assert host.close() == 0
    err = "".join(host.stderr)
    assert "[pellun/ble] no Bluetooth adapter (no Bluetooth LE stack is built into this program" in err
    assert "[pellun/ble] no Bluetooth LE adapter — BLE control plane stays unregistered" in err

    # The medium answers: the radio joins it, powered on, with the peripheral role.
    env = dict(headless_env, PN_BLE_SIM_SOCKET=broker)
    host = open_core(segment, "a", headless_path, env)
    assert said(host, "[pellun/ble] peripheral role available (GATT server can be built)")
    assert said(host, "[pellun/ble] Bluetooth radio present (on=true)")
    listed = json.loads(ctl(broker, "list"))
    assert len(listed) == 1 and listed[0]["powered"] is True  # the probes' stacks are gone
    assert host.close() == 0

    # A hung adapter probe: the 5 s line, then the no-adapter line; no radio joins.
    ctl(broker, "probe", "new", "adapter", "hung")
    started = time.monotonic()
    host = open_core(segment, "a", headless_path, env)
    assert time.monotonic() - started >= 5
    assert said(host, "[pellun/ble] Bluetooth adapter probe did not answer within 5s — treating this machine as "
                      "having no radio")
    assert said(host, "[pellun/ble] no Bluetooth LE adapter — BLE control plane stays unregistered")
    assert not said(host, "Bluetooth radio present", timeout=1)
    assert host.close() == 0

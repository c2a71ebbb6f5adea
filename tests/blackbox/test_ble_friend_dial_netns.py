"""Two friends' devices (each account's contact store pins the other, and
each device knows the other's device) on the simulated Bluetooth medium
alone: one dials the other, opens with the friend-dial pre-hello, and the
link is authenticated by the certificate exchange with the friend's account
on it. A friend whose own device list omits its device stays silent, and the
dialer gives up after its answer window. Needs root for `ip netns`."""

import hashlib
import json
import os
import signal
import time

import pytest

from ble_broker import start_broker
from headless import headless_path  # noqa: F401 (fixture)
from netns import namespaces_permitted, sh
from test_nearby_tokens import be, ed_pub, hkdf, pair_key
from test_quick_share_ble_netns import BLE_SIM, Alone

SEEDS = {"a": bytes([0x41] * 32), "b": bytes([0x42] * 32)}


def account_id(seed):
    return hashlib.sha256(ed_pub(seed)).hexdigest()


def visible_tag(device_pub):
    return hashlib.sha256(device_pub + b"pellun/ble-visible/v1").digest()[:8]


def make_friends(headless_path, tmp_path, sock_dir, pnctl_json, one_shut_out):
    """The devices and, when one is shut out, its index: of two devices that
    may dial each other the one with the greater visible tag yields the dial,
    so the one that shuts itself out is that one, and the other dials it."""
    namespaces_permitted("pfd")
    sock = os.path.join(sock_dir, "medium.sock")
    broker = start_broker(BLE_SIM, sock)
    names, made, infos = [], [], []
    try:
        for x in ("a", "b"):
            ns = f"pfd{os.getpid()}{x}"
            sh("ip", "netns", "add", ns)
            names.append(ns)
            sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
            inst = Alone(headless_path, ns, tmp_path / x, sock)
            made.append(inst)
            infos.append(pnctl_json("identity-create", str(inst.home / "data" / "pellun"), SEEDS[x].hex(), x,
                                    "desktop", env=inst.env))
        pubs = [inst.device_pub() for inst in made]
        shut = (0 if visible_tag(pubs[0]) > visible_tag(pubs[1]) else 1) if one_shut_out else None
        if shut is not None:
            # The dialler's waits run on a clock the test moves.
            dialler = made[1 - shut]
            dialler.stop()
            dialler.manual_clock = True
            dialler.launch()
        for i, (inst, mine, theirs) in enumerate(((made[0], "a", "b"), (made[1], "b", "a"))):
            j = 1 - i
            acl = infos[j]["device_id"] if i == shut else infos[i]["device_id"]
            pnctl_json("friend-put", str(inst.home / "data" / "pellun"), account_id(SEEDS[mine]),
                       account_id(SEEDS[theirs]), ed_pub(SEEDS[theirs]).hex(), acl, infos[j]["device_id"],
                       pubs[j].hex(), env=inst.env)
        for inst in made:
            inst.start()
        return broker, names, made, infos, shut
    except BaseException:
        cleanup(broker, names, made)
        raise


def cleanup(broker, names, made):
    for inst in made:
        inst.stop()
    for ns in names:
        sh("ip", "netns", "del", ns, check=False)
    os.kill(broker.pid, signal.SIGTERM)
    broker.wait(timeout=10)


@pytest.fixture
def friends(headless_path, tmp_path, sock_dir, pnctl_json):  # noqa: F811
    broker, names, made, infos, _ = make_friends(headless_path, tmp_path, sock_dir, pnctl_json, False)
    yield made[0], made[1], infos
    cleanup(broker, names, made)


@pytest.fixture
def shut_out(headless_path, tmp_path, sock_dir, pnctl_json):  # noqa: F811
    broker, names, made, infos, shut = make_friends(headless_path, tmp_path, sock_dir, pnctl_json, True)
    # A: the device that dials; B: the one whose own device list omits it.
    yield made[1 - shut], made[shut], infos
    cleanup(broker, names, made)


def lines_with(inst, text):
    return [x for x in inst.err().splitlines() if text in x]


def test_friends_authenticate_a_link_with_the_pre_hello(friends):
    a, b, infos = friends
    ids = {a: infos[0]["device_id"], b: infos[1]["device_id"]}
    for inst in (a, b):
        inst.radio_on()
    end = time.monotonic() + 40
    dialler = None
    while time.monotonic() < end and dialler is None:
        for inst in (a, b):
            if lines_with(inst, "BLE control link AUTHENTICATED (cert KEX)"):
                dialler = inst
        time.sleep(0.1)
    assert dialler is not None, (a.err()[-3000:], b.err()[-3000:])
    other = b if dialler is a else a
    line = lines_with(dialler, "BLE control link AUTHENTICATED (cert KEX)")[0]
    assert f"peer={ids[other][:16]}" in line and "friend=true" in line, line
    assert other.said("answered a friend pre-hello and authenticated the BLE control link (cert KEX)")
    wire = json.loads(dialler.ok("debug_snapshot"))["services"]["ble_wire"]
    rows = [r for r in wire["reconnect_peers"] if r["peer"] == ids[other][:16]]
    assert rows and rows[0]["attempts"] == 0, wire
    # The pre-hello's tag, recomputed here from the dialler's account seed, the
    # friend's account key and the dialler's device id.
    seeds = {a: SEEDS["a"], b: SEEDS["b"]}
    tag = lines_with(other, "friend-dial pre-hello received")[0].split("tag=")[1].split()[0]
    epoch = int(time.time()) // 300
    expected = {hkdf(pair_key(seeds[dialler], ed_pub(seeds[other])),
                     b"pellun/friend-dial/v1" + ed_pub(seeds[dialler]) + be(e) + ids[dialler].encode(), 8).hex()
                for e in (epoch - 1, epoch)}
    assert tag in expected, (tag, expected)
    ladder = json.loads(other.ok("debug_snapshot"))["services"]["control_ladder"]
    rows = [r for r in ladder["authenticated_conn_details"] if r["friend_authenticated"]]
    assert rows and rows[0]["peer"] == ids[dialler][:16], ladder


def until(inst, text, ms_per_step, limit_ms, cap_s=60):
    """Moves the instance's clock on step by step, giving each step a moment
    of real time, until `text` is in the other side's log: the virtual
    milliseconds moved."""
    moved, end = 0, time.monotonic() + cap_s
    while True:
        if text():
            return moved
        assert moved < limit_ms and time.monotonic() < end, moved
        inst.advance(ms_per_step)
        moved += ms_per_step
        for _ in range(20):
            if text():
                return moved
            time.sleep(0.05)


def test_a_friend_that_does_not_let_itself_in_stays_silent(shut_out):
    a, b, infos = shut_out
    refusal = "friend-dial from a friend whose device ACL omits this device"
    failed_text = "BLE link failed to authenticate"
    for inst in (a, b):
        inst.radio_on()
    # A's redial waits run on its clock: moved in small steps until its pre-hello reaches B.
    until(a, lambda: lines_with(b, refusal), 200, 60_000)
    # B answers nothing; A's answer window ends 4 s after the pre-hello went
    # out (a step or so before B logged it, on a loaded machine a few).
    a.advance(3_200)
    time.sleep(0.5)
    assert not lines_with(a, failed_text), a.err()[-3000:]
    a.advance(1_000)
    assert a.said(failed_text, timeout=10), a.err()[-3000:]
    failed = lines_with(a, failed_text)[0]
    assert "friend dial: peer did not answer the pre-hello with a cert hello in time" in failed, failed
    assert "friend=true" in failed and "silent=true" in failed, failed
    assert not lines_with(b, "answered a friend pre-hello")
    # Cooled down: B's beacon keeps coming, yet no second pre-hello reaches B for 60 s.
    for _ in range(59):
        a.advance(1_000)
        time.sleep(0.05)
    time.sleep(1)
    assert len(lines_with(b, refusal)) == 1, b.err()[-3000:]
    assert len(lines_with(a, failed_text)) == 1
    # After it, the next beacon brings the next dial.
    until(a, lambda: len(lines_with(b, refusal)) == 2, 250, 30_000)

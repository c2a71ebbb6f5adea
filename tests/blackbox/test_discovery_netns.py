"""Account LAN discovery between real processes, each in a network namespace
of its own on one private segment (a bridge in a fourth namespace, no route
out); and complete instances (pn-headless, the page's commands) against
strangers, siblings, a forger of a paired device's announce and a flood of
fresh ids. Needs root for `ip netns`; skipped otherwise."""

import json
import os
import queue
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from identity_files import device_env, open_keystore, parse_plaintext
from instances import Host, Instance
from netns import NsRun, Segment, namespaces_permitted, segment_fixture, sh
from test_nearby_transfer_commands_netns import pair, send

SEED = bytes(range(32))
HERE = Path(__file__).resolve().parent
SUBNET = "192.168.77"


segment = segment_fixture("pn24")


def Runner(pnctl_path, ns, data_dir, env, seconds):
    """pnctl discovery-run inside a namespace."""
    return NsRun(pnctl_path, ns, ["discovery-run", data_dir, seconds], env)


def make_device(pnctl_json, tmp_path, name):
    home = tmp_path / f"{name}-home"
    home.mkdir()
    env = device_env(home)
    info = pnctl_json("identity-create", str(tmp_path / name), SEED.hex(), name, "desktop", env=env)
    return tmp_path / name, env, info, home


def test_two_devices_of_one_account_find_and_lose_each_other(segment, tmp_path, pnctl_path, pnctl_json):
    segment.up({"a": [f"{SUBNET}.1"], "b": [f"{SUBNET}.2"]})
    a_dir, a_env, a_info, _ = make_device(pnctl_json, tmp_path, "alpha")
    b_dir, b_env, b_info, _ = make_device(pnctl_json, tmp_path, "beta")
    a = Runner(pnctl_path, segment.ns("a"), a_dir, a_env, 60)
    b = Runner(pnctl_path, segment.ns("b"), b_dir, b_env, 60)
    try:
        assert a.wait_for(lambda e: e["event"] == "started", 30)
        assert b.wait_for(lambda e: e["event"] == "started", 30)
        # Adverts go out at start and every 2 s (the unit tests hold that
        # schedule in virtual time); here the bound leaves room for a loaded
        # 2-core machine, where the sanitizer processes start slowly.
        t0 = time.monotonic()
        seen_b = a.wait_for(lambda e: e["event"] == "peer-appeared", 10)
        seen_a = b.wait_for(lambda e: e["event"] == "peer-appeared", 10)
        assert seen_b and seen_a, (a.stderr[-20:], b.stderr[-20:])
        assert time.monotonic() - t0 <= 10
        assert seen_b["deviceId"] == b_info["device_id"]
        assert seen_b["controlAddr"] == f"{SUBNET}.2:53318"
        assert seen_a["deviceId"] == a_info["device_id"]

        b.kill()
        t_kill = time.monotonic()
        lost = a.wait_for(lambda e: e["event"] == "peer-lost", 40)
        assert lost and lost["deviceId"] == b_info["device_id"]
        took = time.monotonic() - t_kill
        # Silent for the 30 s window, reported at the next 500 ms sweep; the
        # last advert may have left up to 2 s before the kill, and a loaded
        # machine may report it a little late, never early.
        assert 27.5 <= took <= 35, took
    finally:
        a.kill()
        b.kill()


def test_bad_adverts_are_dropped_and_leave_the_registry_alone(segment, tmp_path, pnctl_path, pnctl_json):
    segment.up({"a": [f"{SUBNET}.1"], "c": [f"{SUBNET}.{i}" for i in range(10, 16)]})
    a_dir, a_env, _, a_home = make_device(pnctl_json, tmp_path, "alpha")
    seed = parse_plaintext(open_keystore((a_dir / "keystore.bin").read_bytes(), a_home / "cfg"))["account_seed"]
    a = Runner(pnctl_path, segment.ns("a"), a_dir, a_env, 15)
    try:
        assert a.wait_for(lambda e: e["event"] == "started", 30)
        # Each kind from its own address: drop lines are limited per source.
        plan = {
            "account_seed": seed.hex(),
            "to": f"{SUBNET}.1",
            "steps": [
                {"kind": "valid", "from": f"{SUBNET}.10"},
                {"kind": "forged", "from": f"{SUBNET}.11"},
                {"kind": "stale", "from": f"{SUBNET}.12"},
                {"kind": "replayed", "from": f"{SUBNET}.13"},
                {"kind": "foreign", "from": f"{SUBNET}.14"},
            ],
        }
        out = sh("ip", "netns", "exec", segment.ns("c"), "/usr/bin/python3", str(HERE / "discovery_peer.py"),
                 json.dumps(plan))
        valid_id = json.loads(out.stdout)["valid_device_id"]
        # The independently built advert is accepted.
        appeared = a.wait_for(lambda e: e["event"] == "peer-appeared", 10)
        assert appeared and appeared["deviceId"] == valid_id
        assert appeared["controlAddr"] == f"{SUBNET}.10:53318"
        rows = a.wait_for(lambda e: e["event"] == "rows", 40)
        assert rows is not None
        assert rows["rows"] == [] and rows["discovering"] is False
        a.proc.wait(timeout=30)
    finally:
        a.kill()
    drops = [l for l in a.stderr if "dropped an inbound advert" in l]
    expect = {
        f"{SUBNET}.11": "membershipSig verification failed",
        f"{SUBNET}.12": "outside replay window",
        f"{SUBNET}.13": "advert replay: (device_id,nonce_ts) already seen",
        f"{SUBNET}.14": "cert aid does not match expected account pubkey",
    }
    for src, reason in expect.items():
        mine = [l for l in drops if f"src={src}" in l]
        assert len(mine) == 1 and reason in mine[0], (src, drops)
    assert not any(f"src={SUBNET}.10" in l for l in drops)
    # No row and no unified event came from any of them.
    assert not [e for e in a.all if e["event"].startswith("unified")]


# ---- complete instances (pn-headless) driven by the page's commands ---------------

PAGE_SUBNET = "192.168.81"
SEED_B = bytes(range(32, 64))


@contextmanager
def page_instances(headless_path, pnctl_json, tmp_path, tag, devices, hosts=()):
    """pn-headless instances on one segment, each with the account of its
    seed (None: no account); devices of one seed hold each other in their
    rosters. `devices`: name -> seed, in address order (.1, .2, ...), then
    the bare `hosts`. Yields (instances, hosts, infos)."""
    namespaces_permitted(tag)
    seg = Segment(tag)
    names = [*devices, *hosts]
    addr = {x: f"{PAGE_SUBNET}.{i + 1}" for i, x in enumerate(names)}
    made, infos = [], {}
    try:
        seg.up(addr)
        for x, seed in devices.items():
            inst = Instance(headless_path, seg.ns(x), addr[x], tmp_path / x)
            made.append(inst)
            if seed is not None:
                infos[x] = pnctl_json("identity-create", str(tmp_path / x / "data" / "pellun"), seed.hex(), x,
                                      "desktop", env=inst.env)
        for (x, seed), inst in zip(devices.items(), made):
            for y, other in devices.items():
                if y != x and seed is not None and other == seed:
                    pnctl_json("roster-add-cert", str(tmp_path / x / "data" / "pellun"), infos[y]["cert_body"],
                               infos[y]["cert_sig"], env=inst.env)
            inst.start()
        yield made, [Host(seg.ns(x), addr[x]) for x in hosts], infos
    finally:
        for inst in made:
            inst.stop()
        seg.down()


def peer_tool(host, mode, plan, timeout=120):
    out = subprocess.run(["ip", "netns", "exec", host.ns, "/usr/bin/python3", str(HERE / "discovery_peer.py"), mode,
                          json.dumps(plan)], capture_output=True, text=True, timeout=timeout, check=True)
    return json.loads(out.stdout)


def named(inst, name):
    return [e["payload"] for e in inst.host.events if e["name"] == name]


def drain(inst, seconds):
    """Reads the instance's lines for `seconds`."""
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        try:
            inst.host.take(timeout=min(left, 0.5))
        except queue.Empty:
            pass


def test_strangers_started_in_the_pages_order_see_each_other_every_time(headless_path, pnctl_json, tmp_path):
    with page_instances(headless_path, pnctl_json, tmp_path, "pn47s", {"a": SEED, "b": SEED_B}) as (insts, _, _i):
        a, b = insts
        ids = {x: x.ok("get_nearby_device_id") for x in insts}
        for run in range(12):
            if run:
                for inst in insts:
                    inst.stop()
                    inst.launch()
                    inst.start()
            for inst in insts:
                assert inst.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
                assert inst.ok("start_discovery") is None
            # The page starts the nearby scan a few seconds after discovery:
            # by then the friend-lane scan has heard the stranger.
            time.sleep(3)
            for inst in insts:
                assert inst.ok("start_nearby_discovery") is None
            t0 = time.monotonic()
            for me, other in ((a, b), (b, a)):
                left = 3 - (time.monotonic() - t0)
                assert left > 0, run
                me.wait_event("onNearbyDeviceAppeared", lambda p, o=other: p["device"]["device_id"] == ids[o],
                              timeout=left)


def test_a_sibling_that_turns_visible_keeps_its_lan_presence(headless_path, pnctl_json, tmp_path):
    with page_instances(headless_path, pnctl_json, tmp_path, "pn47v", {"a": SEED, "s": SEED}) as (insts, _, infos):
        a, s = insts
        s_id = infos["s"]["device_id"]
        for inst in insts:
            assert inst.ok("start_discovery") is None
        assert a.ok("start_nearby_discovery") is None
        # Dark first: A knows the sibling by its beacon's alias and its advert.
        end = time.monotonic() + 30
        while not [r for r in a.ok("list_unified_devices") if r["device_id"] == s_id and r["on_lan"]]:
            assert time.monotonic() < end, "".join(a.host.stderr[-30:])
            drain(a, 0.5)
        drain(a, 5)
        assert s.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
        turned = len(a.host.events)
        drain(a, 60)
        after = a.host.events[turned:]
        lost = [e for e in after if e["name"] == "onNearbyDeviceLost" and e["payload"]["device_id"] == s_id]
        down = [e for e in after if e["name"] == "onUnifiedDeviceUpdated"
                and e["payload"]["device"]["device_id"] == s_id and not e["payload"]["device"]["on_lan"]]
        gone = [e for e in after if e["name"] == "onUnifiedDeviceLost"]
        assert not lost and not down and not gone, (lost, down, gone)
        assert [r["on_lan"] for r in a.ok("list_unified_devices") if r["device_id"] == s_id] == [True]


def test_a_restarted_peer_lists_its_paired_device_and_a_forger_does_not_steer_the_send(
        headless_path, pnctl_json, tmp_path):
    devices = {"a": None, "b": None}
    with page_instances(headless_path, pnctl_json, tmp_path, "pn47p", devices, ("c",)) as (insts, hosts, _i):
        a, b = insts
        forger = hosts[0]
        b_id = b.ok("get_nearby_device_id")
        pair(a, b)
        # B keeps announcing; the forger copies its announce (id, fingerprint,
        # token) and repeats it far more often from its own address, so the
        # restarted A hears the forger first.
        plan = {"local": forger.addr, "victim": b.addr, "seconds": 75}
        forging = subprocess.Popen(["ip", "netns", "exec", forger.ns, "/usr/bin/python3", str(HERE / "discovery_peer.py"),
                                    "forge", json.dumps(plan)], stdout=subprocess.PIPE, text=True)
        try:
            time.sleep(4)  # the forger has heard B and announces in its name
            a.stop()
            a.launch()
            a.start()
            a.ok("start_receiver")
            assert a.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
            assert a.ok("start_nearby_discovery") is None
            t0 = time.monotonic()
            while not [r for r in a.ok("list_unified_devices")
                       if r["device_id"] == b_id and r["paired"] and r["on_lan"]]:
                assert time.monotonic() - t0 <= 5, a.ok("list_unified_devices")
                drain(a, 0.2)
            drain(a, 5)  # B's own announces, every 2 s, have been heard too
            src = tmp_path / "outbox"
            src.mkdir()
            f = src / "note.txt"
            f.write_bytes(os.urandom(4096))
            downloads = Path(b.ok("get_download_dir"))
            opened, started = send(a, b, b_id, [f], "accept_nearby_incoming")
            assert opened["ok"], (opened, "".join(a.host.stderr[-40:]))
            done = a.host.reply(started, timeout=60)
            assert done["ok"], done
            b.wait_event("onIncomingFileCompleted", timeout=60)
            assert (downloads / f.name).read_bytes() == f.read_bytes()
        finally:
            out, _ = forging.communicate(timeout=120)
        forged = json.loads(out)
        assert forged["heard"] and forged["forged"] > 0, forged


def test_a_flood_of_fresh_ids_costs_the_page_nothing(headless_path, pnctl_json, tmp_path):
    devices = {"a": None, "b": None}
    with page_instances(headless_path, pnctl_json, tmp_path, "pn47f", devices, ("c",)) as (insts, hosts, _i):
        a, b = insts
        b_id = b.ok("get_nearby_device_id")
        for inst in insts:
            assert inst.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
            assert inst.ok("start_nearby_discovery") is None
        a.wait_event("onNearbyDeviceAppeared", lambda p: p["device"]["device_id"] == b_id, timeout=30)
        before = len(a.host.events)
        sent = peer_tool(hosts[0], "flood", {"local": hosts[0].addr, "to": a.addr, "count": 20000, "seconds": 10})
        assert sent["sent"] == 20000
        drain(a, 5)
        after = a.host.events[before:]
        appeared = [e for e in after if e["name"] == "onNearbyDeviceAppeared"]
        lost_b = [e for e in after if e["name"] == "onNearbyDeviceLost" and e["payload"]["device_id"] == b_id]
        assert len(appeared) <= 100, len(appeared)
        assert not lost_b
        # Still answering.
        assert a.ok("is_nearby_discovering") is True

"""Nearby discovery between real processes, each in a network namespace of
its own on one private segment (a bridge in a further namespace, no route
out), with a LocalSend v2 style peer written from the public announce
format in a third namespace. Needs root for `ip netns`; skipped otherwise."""

import json
import time
from pathlib import Path

from identity_files import device_env
from netns import NsRun, segment_fixture, sh

HERE = Path(__file__).resolve().parent
SUBNET = "192.168.78"
SEED_A = bytes(range(32))
SEED_B = bytes(range(32, 64))


segment = segment_fixture("pn25")


def Runner(pnctl_path, ns, data_dir, env, seconds, mode):
    """pnctl nearby-run inside a namespace, with the debug log on its standard error."""
    return NsRun(pnctl_path, ns, ["nearby-run", data_dir, seconds, mode], dict(env, PN_LOG="pn=debug"))


def make_device(pnctl_json, tmp_path, name, seed):
    home = tmp_path / f"{name}-home"
    home.mkdir()
    env = device_env(home)
    info = pnctl_json("identity-create", str(tmp_path / name), seed.hex(), name, "desktop", env=env)
    return tmp_path / name, env, info


def peer(segment, plan):
    out = sh("ip", "netns", "exec", segment.ns("c"), "/usr/bin/python3", str(HERE / "localsend_peer.py"),
             json.dumps(plan))
    return json.loads(out.stdout)["heard"]


def appeared(dev_id):
    return lambda e: e["event"] == "nearby-appeared" and e["deviceId"] == dev_id


def test_two_visible_instances_see_each_other_and_a_localsend_peer_lists_them(segment, tmp_path, pnctl_path,
                                                                              pnctl_json):
    segment.up({"a": f"{SUBNET}.1", "b": f"{SUBNET}.2", "c": f"{SUBNET}.3"})
    a_dir, a_env, a_info = make_device(pnctl_json, tmp_path, "alpha", SEED_A)
    b_dir, b_env, b_info = make_device(pnctl_json, tmp_path, "beta", SEED_B)
    a = Runner(pnctl_path, segment.ns("a"), a_dir, a_env, 40, "visible")
    b = Runner(pnctl_path, segment.ns("b"), b_dir, b_env, 40, "visible")
    try:
        a_start = a.wait_for(lambda e: e["event"] == "started", 30)
        b_start = b.wait_for(lambda e: e["event"] == "started", 30)
        assert a_start and b_start, (a.stderr[-20:], b.stderr[-20:])
        seen_b = a.wait_for(appeared(b_info["device_id"]), 6)
        seen_a = b.wait_for(appeared(a_info["device_id"]), 6)
        assert seen_b and seen_a, (a.stderr[-20:], b.stderr[-20:])
        assert seen_b["controlAddr"] == f"{SUBNET}.2:53318"
        assert seen_b["alias"] == "beta" and seen_b["fingerprint"] == b_start["fingerprint"]
        assert seen_a["controlAddr"] == f"{SUBNET}.1:53318"

        # The LocalSend style peer lists both as devices, and its own plain
        # announce, and a nearby one naming another control address, follow.
        plain = {"alias": "LocalSend peer", "version": "2.0", "deviceModel": "Linux", "deviceType": "desktop",
                 "fingerprint": "f" * 64, "port": 53317, "protocol": "https", "download": False, "announce": True}
        nearby_id = "ab" * 32
        near = {"alias": "scripted", "deviceType": "mobile", "fingerprint": "9" * 64, "protocol": "https",
                "port": 53317, "announce": True, "nearby": True,
                "pelNearby": {"v": 1, "deviceId": nearby_id, "type": "mobile", "controlAddr": "10.0.0.5:9"}}
        t_peer = time.monotonic()
        heard = peer(segment, {"local": f"{SUBNET}.3", "listen_s": 5,
                               "send": [{"json": plain, "to": "multicast", "after_s": 0.2},
                                        {"json": plain, "to": f"{SUBNET}.1", "after_s": 0.3},
                                        {"json": near, "to": "multicast", "after_s": 0.5}]})
        by_src = {}
        for h in heard:
            if h["device"]:
                by_src.setdefault(h["from"], h)
        assert set(by_src) >= {f"{SUBNET}.1", f"{SUBNET}.2"}, heard
        for src, start, name in ((f"{SUBNET}.1", a_start, "alpha"), (f"{SUBNET}.2", b_start, "beta")):
            dev = by_src[src]["device"]
            assert dev == {"alias": name, "fingerprint": start["fingerprint"], "port": 53317, "protocol": "https",
                           "deviceType": "desktop", "announce": True}
            raw = json.loads(by_src[src]["raw"])
            assert list(raw)[:8] == ["alias", "deviceType", "fingerprint", "protocol", "port", "announce", "nearby",
                                     "pelNearby"]
            assert raw["identityToken"] == start["identityToken"]
        # Nothing answered the plain announce: only the periodic announces came.
        assert all(h["device"] and h["device"]["alias"] in ("alpha", "beta") for h in heard), heard

        got = a.wait_for(appeared(nearby_id), 5)
        assert got and got["controlAddr"] == f"{SUBNET}.3:53318", a.all
        # Heard once, the scripted device goes stale 20 s later and its stranger row goes with it.
        lost = a.wait_for(lambda e: e["event"] == "nearby-lost" and e["deviceId"] == nearby_id, 30)
        assert lost and 20 <= time.monotonic() - t_peer <= 24
        a.proc.wait(timeout=60)
        rows = [e for e in a.all if e["event"] == "rows"]
        assert rows and b_info["device_id"] in {r["device_id"] for r in rows[0]["rows"]}
        assert nearby_id not in {r["device_id"] for r in rows[0]["rows"]}
    finally:
        a.kill()
        b.kill()
    assert not [e for e in a.all if e["event"] == "nearby-appeared" and e["fingerprint"] == "f" * 64]
    assert not [l for l in a.stderr if "ERROR" in l or "panic" in l]


def test_a_dark_device_hides_from_strangers_and_shows_its_sibling(segment, tmp_path, pnctl_path, pnctl_json):
    segment.up({"a": f"{SUBNET}.1", "b": f"{SUBNET}.2", "c": f"{SUBNET}.3"})
    a_dir, a_env, a_info = make_device(pnctl_json, tmp_path, "alpha", SEED_A)
    s_dir, s_env, s_info = make_device(pnctl_json, tmp_path, "sibling", SEED_A)  # the same account
    a = Runner(pnctl_path, segment.ns("a"), a_dir, a_env, 25, "dark")
    s = Runner(pnctl_path, segment.ns("b"), s_dir, s_env, 25, "dark")
    try:
        assert a.wait_for(lambda e: e["event"] == "started", 30)
        assert s.wait_for(lambda e: e["event"] == "started", 30)
        heard = peer(segment, {"local": f"{SUBNET}.3", "listen_s": 5})
        from_a = [json.loads(h["raw"]) for h in heard if h["from"] == f"{SUBNET}.1"]
        assert len(from_a) >= 2, heard
        for ann in from_a:
            assert ann["alias"] == "" and ann["deviceType"] == "" and ann["fingerprint"] == "0" * 64
            assert ann["pelNearby"]["type"] == "" and ann["pelNearby"]["controlAddr"] == f"{SUBNET}.1:53318"
            assert ann["pelNearby"]["deviceId"] != a_info["device_id"]
            assert len(ann["pelNearby"]["deviceId"]) == 64
            assert "identityToken" not in ann
            assert [len(t) for t in ann["friendTokens"]] == [120]
        # One alias within an epoch, a fresh sibling beacon in every announce.
        assert len({ann["pelNearby"]["deviceId"] for ann in from_a}) <= 2
        assert len({ann["friendTokens"][0] for ann in from_a}) == len(from_a)
        # The sibling opens the beacon and lists the real device id.
        got = s.wait_for(appeared(a_info["device_id"]), 6)
        assert got and got["controlAddr"] == f"{SUBNET}.1:53318", (s.all, s.stderr[-20:])
    finally:
        a.kill()
        s.kill()

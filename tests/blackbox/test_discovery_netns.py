"""Account LAN discovery between real processes, each in a network namespace
of its own on one private segment (a bridge in a fourth namespace, no route
out). Needs root for `ip netns`; skipped otherwise."""

import json
import time
from pathlib import Path

from identity_files import device_env, open_keystore, parse_plaintext
from netns import NsRun, segment_fixture, sh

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

"""The core session's control seal through pnctl: a frame one session sealed
for its peer, captured and replayed to the other after that side's seal state
was rebuilt and after the program restarted on the same data directory, is
refused and counted. The frames are opened independently (seal_peer.py)."""

import json
import os

import pytest

from identity_files import device_env
from seal_peer import frame_key, open_frame, unb64url

PAUSE = '{"type":"pause","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"}'
PEER_A, PEER_B = "a" * 64, "b" * 64


@pytest.fixture
def env(tmp_path):
    return device_env(tmp_path)


def core_seal(pnctl_json, env, data, peer, link_key, peer_ordering, steps):
    return pnctl_json("core-seal", str(data), peer, link_key.hex(), peer_ordering, env=env,
                      input=("".join(s + "\n" for s in steps)).encode())


def test_a_captured_frame_is_refused_after_a_rebuild_and_after_a_restart(pnctl_json, tmp_path, env):
    link_key = os.urandom(32)
    a, b = tmp_path / "a", tmp_path / "b"
    # Each side's own ordering value (its device key), known after a first run.
    pub_a = core_seal(pnctl_json, env, a, PEER_B, link_key, "00" * 32, [])["own_ordering"]
    pub_b = core_seal(pnctl_json, env, b, PEER_A, link_key, "00" * 32, [])["own_ordering"]
    assert pub_a != pub_b

    sent = core_seal(pnctl_json, env, a, PEER_B, link_key, pub_b, ["seal " + PAUSE, "seal " + PAUSE])
    first, second = (json.loads(r["sent"]) for r in sent["results"])
    assert first["type"] == second["type"] == "sealed"
    # The frames open under the link key with no salt, in A's direction.
    direction_a = 1 if bytes.fromhex(pub_a) > bytes.fromhex(pub_b) else 0
    d1, c1, p1 = open_frame(frame_key(link_key), unb64url(first["frame"]))
    d2, c2, _ = open_frame(frame_key(link_key), unb64url(second["frame"]))
    assert (d1, d2, p1.decode()) == (direction_a, direction_a, PAUSE) and c2 == c1 + 1

    captured = json.dumps(first, separators=(",", ":"))
    later = json.dumps(second, separators=(",", ":"))
    run = core_seal(pnctl_json, env, b, PEER_A, link_key, pub_a,
                    ["open " + captured, "open " + captured, "rebuild", "open " + captured])
    got = run["results"]
    assert got[0] == {"accepted": True, "line": PAUSE}
    assert got[1]["accepted"] is False and "replay" in got[1]["reason"]
    assert got[2] == {"rebuilt": True}
    assert got[3]["accepted"] is False and "replay" in got[3]["reason"], got[3]
    assert run["metrics"]["control_seal.replays_rejected"] == 2

    # A restart: a new process, the same data directory and key.
    again = core_seal(pnctl_json, env, b, PEER_A, link_key, pub_a, ["open " + captured, "open " + later])
    assert again["results"][0]["accepted"] is False and "replay" in again["results"][0]["reason"]
    assert again["results"][1] == {"accepted": True, "line": PAUSE}
    assert again["metrics"]["control_seal.replays_rejected"] == 1

    # A's own next run seals above everything it sealed before.
    more = core_seal(pnctl_json, env, a, PEER_B, link_key, pub_b, ["seal " + PAUSE])
    _, c3, _ = open_frame(frame_key(link_key), unb64url(json.loads(more["results"][0]["sent"])["frame"]))
    assert c3 > c2

"""The pair-state exchange of two devices paired over the LAN in two network
namespaces (pnctl pairing-run), driven through pnctl pair-state-feed: a
pair-check answer replayed as an unpair is refused, an unpair reaches the
peer through the outbox kept across a restart, and unknown-peer NACKs on
three connections downgrade the pairing. Messages are built and read with
python3-cbor2. Needs root for `ip netns`."""

import json
import os

import cbor2

from test_pairing_netns import pair_link, run_pairing  # noqa: F401  (the fixture is used by name)


def feed(pnctl, data_dir, env, *orders):
    """pnctl pair-state-feed with the orders; its JSON lines and stderr."""
    text = "".join(json.dumps(o) + "\n" for o in orders)
    proc = pnctl("pair-state-feed", str(data_dir), env=env, input=text.encode())
    return [json.loads(line) for line in proc.stdout.decode().splitlines()], proc.stderr.decode()


def carrier(message):
    return cbor2.dumps(message).hex()


def paired(pnctl_path, pnctl_json, tmp_path, link):
    (a, rc_a, a_dir, a_env, a_id), (b, rc_b, b_dir, b_env, b_id) = run_pairing(pnctl_path, pnctl_json, tmp_path, link)
    assert rc_a == 0 and rc_b == 0, (a.all, b.all)
    return (a_dir, a_env, a_id), (b_dir, b_env, b_id)


def records(pnctl_json, data_dir, env):
    return pnctl_json("pairing-records", str(data_dir), env=env)


def test_an_unpair_reaches_the_peer_and_a_replayed_check_answer_does_not(pair_link, tmp_path, pnctl, pnctl_path,
                                                                         pnctl_json):
    (a_dir, a_env, a_id), (b_dir, b_env, b_id) = paired(pnctl_path, pnctl_json, tmp_path, pair_link)

    # Someone asks B a pair-check in A's name, then sends B's answer back as an unpair.
    nonce = os.urandom(16)
    out, _ = feed(pnctl, b_dir, b_env, {"op": "carrier", "peer": a_id, "conn": "lan-1",
                                        "payload": carrier({"v": 1, "t": "pair-check", "nonce": nonce})})
    reply = json.loads(out[0]["line"])
    assert reply["type"] == "pair-state"
    ack = cbor2.loads(bytes.fromhex(reply["payload"]))
    assert ack["v"] == 1 and ack["t"] == "pair-ack" and len(ack["proof"]) == 32
    out, err = feed(pnctl, b_dir, b_env, {"op": "carrier", "peer": a_id, "conn": "lan-1",
                                          "payload": carrier({"v": 1, "t": "unpair", "proof": ack["proof"], "nonce": nonce})})
    assert f"[pellun/pair-state] IGNORING unpair from {a_id[:16]} — proof did not verify" in err
    assert records(pnctl_json, b_dir, b_env) == [a_id]

    # A unpairs B; its notice waits in the outbox through a restart, then reaches B.
    out, _ = feed(pnctl, a_dir, a_env, {"op": "unpair", "peer": b_id})
    assert {"event": "state", "peer": b_id, "state": "unpaired"} in out
    assert {"event": "unpaired", "removed": True} in out
    assert records(pnctl_json, a_dir, a_env) == []
    out, _ = feed(pnctl, a_dir, a_env, {"op": "flush", "peer": b_id})
    lines = [json.loads(e["line"]) for e in out if e["event"] == "line"]
    assert len(lines) == 1 and out[-1] == {"event": "flushed", "depth": 0}
    notice = cbor2.loads(bytes.fromhex(lines[0]["payload"]))
    assert list(notice) == ["v", "t", "proof", "nonce"] and notice["t"] == "unpair"
    assert len(notice["proof"]) == 32 and len(notice["nonce"]) == 16
    out, err = feed(pnctl, b_dir, b_env, {"op": "carrier", "peer": a_id, "conn": "lan-2", "payload": lines[0]["payload"]})
    assert {"event": "state", "peer": a_id, "state": "unpaired"} in out
    assert f"[pellun/pair-state] verified unpair from {a_id[:16]} — downgraded" in err
    assert records(pnctl_json, b_dir, b_env) == []
    # Flushed once, the outbox is empty.
    out, _ = feed(pnctl, a_dir, a_env, {"op": "flush", "peer": b_id})
    assert out == [{"event": "flushed", "depth": 0}]


def test_nacks_on_three_connections_lose_the_pairing(pair_link, tmp_path, pnctl, pnctl_path, pnctl_json):
    (a_dir, a_env, a_id), (_, _, b_id) = paired(pnctl_path, pnctl_json, tmp_path, pair_link)
    nack = lambda conn: {"op": "nack", "peer": b_id, "conn": conn}  # noqa: E731
    out, err = feed(pnctl, a_dir, a_env, nack("lan-1"), nack("lan-1"), nack("lan-2"), {"op": "records"},
                    nack("lan-3"), {"op": "records"}, {"op": "strikes-fired"})
    assert [e for e in out if e["event"] == "records"] == [{"event": "records", "peers": [b_id]},
                                                           {"event": "records", "peers": []}]
    assert {"event": "state", "peer": b_id, "state": "pair-lost"} in out
    assert out[-1] == {"event": "strikes-fired", "value": 1}
    assert all(e["error"] is None for e in out if e["event"] == "nack")
    assert "ignoring unknown-peer NACK on conn lan-3" in err
    assert records(pnctl_json, a_dir, a_env) == []

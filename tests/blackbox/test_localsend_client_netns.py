"""A LocalSend v2 client (localsend_peer.py, written from the public
protocol) in a third network namespace on the segment of two paired
pn-headless instances, while A sends B files through the page's commands:
the client finds A by A's announce (its own announce draws no answer),
every request a LocalSend sender makes to A's data plane meets its exact
refusal, A's device list never shows the client, and B's files land
byte-identical. Needs root for `ip netns`."""

import hashlib
import json
import os
import subprocess
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import three_hosts  # noqa: F401 (fixture)
from netns import NsRun
from test_lan_data_server import head_of
from test_nearby_transfer_commands_netns import events, outbox, pair, send, wait_for

HERE = Path(__file__).resolve().parent
GROUP = "224.0.0.167"
C_ALIAS = "LocalSend client"


def refused(status, reason, code):
    body = json.dumps({"error": code}, separators=(",", ":"))
    return {"status": status, "head": head_of(status, reason, len(body)), "body": body}


# What a LocalSend v2 sender meets, request by request: the info route is
# switched off, there is no register route, its prepare-upload body is not
# ours, an upload under ids no prepare-upload gave names no session, and
# there is no cancel route.
REFUSALS = {
    "info": refused(403, "Forbidden", "info-disabled"),
    "register": refused(404, "Not Found", "not-found"),
    "prepare-upload": refused(400, "Bad Request", "bad-body"),
    "upload": refused(403, "Forbidden", "unknown-session"),
    "cancel": refused(404, "Not Found", "not-found"),
}


def test_a_localsend_client_is_refused_while_a_sends_to_b(three_hosts, tmp_path):  # noqa: F811
    a, b, c = three_hosts
    pair(a, b)
    a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")
    plan = {"local": c.addr, "peer": a.addr, "alias": C_ALIAS, "wait_s": 15, "max_s": 180, "max_rounds": 200,
            "payload": "a file from a LocalSend program\n"}
    client = NsRun("/usr/bin/python3", c.ns, [HERE / "localsend_peer.py", "client", json.dumps(plan)], {},
                   stdin=True)
    try:
        found = client.wait_for("found", timeout=20)
        assert found, (client.all, client.stderr[-20:])
        announce = json.loads(found["raw"])
        assert announce["pelNearby"]["deviceId"] == a_id, announce
        assert (found["device"]["protocol"], found["device"]["port"]) == ("https", 53317), found

        files = outbox(tmp_path)
        # Long enough that the client's rounds of refusals overlap the blocks:
        # A's link is held to a known rate, so a fast machine does not finish
        # the 64 MiB before a round has ended (at 200 Mbit/s it takes ~2.7 s).
        files[0].write_bytes(os.urandom(64 * 1024 * 1024 + 7))
        subprocess.run(["ip", "netns", "exec", a.ns, "tc", "qdisc", "add", "dev", "pnlan0", "root", "tbf", "rate",
                        "200mbit", "burst", "64kb", "latency", "400ms"], check=True)
        downloads = Path(b.ok("get_download_dir"))
        client.say("go")
        opened, started = send(a, b, b_id, files, "accept_nearby_incoming")
        t_start = time.monotonic()  # start_transfer was sent just before
        assert opened["ok"], opened
        assert a.host.reply(started, timeout=120)["ok"]
        t_done = time.monotonic()
        completed = wait_for(b, "onIncomingFileCompleted", len(files))
        client.say("stop")
        done = client.wait_for("done", timeout=60)
        assert done, (client.all[-3:], client.stderr[-20:])
    finally:
        client.kill()

    # B has every file, byte for byte.
    assert sorted(f["savedPath"] for f in completed) == sorted(str(downloads / p.name) for p in files), completed
    for src in files:
        assert hashlib.sha256((downloads / src.name).read_bytes()).digest() == \
            hashlib.sha256(src.read_bytes()).digest(), src.name

    # Every request of every round met its refusal over a connection whose
    # certificate is the one A announced, some of them while the blocks flowed.
    rounds = client.events("round")
    assert rounds, client.stderr[-20:]
    for r in rounds:
        for name, want in REFUSALS.items():
            got = r["answers"][name]
            assert got.get("cert_fp") == found["device"]["fingerprint"], (name, got)
            assert {k: got.get(k) for k in want} == want, (name, got)
    during = {name: [got for r in rounds if t_start <= (got := r["answers"][name])["start"] and got["end"] <= t_done]
              for name in REFUSALS}
    print(f"{len(rounds)} rounds; within the {t_done - t_start:.1f} s of the transfer:",
          {name: len(got) for name, got in during.items()})
    assert during["info"] and during["prepare-upload"], (t_start, t_done, rounds)

    # The client's own announces drew no answer: no register call on its
    # server, nothing sent to its address, only A's periodic announces.
    assert done["served"] == [], done["served"]
    from_a = [h for h in done["heard"] if h["from"] == a.addr]
    assert from_a and all(h["to"] == GROUP for h in from_a), from_a
    assert all(json.loads(h["raw"])["announce"] is True for h in from_a), from_a

    # A's device list never holds the LocalSend program; B stays in it.
    listed = a.ok("list_unified_devices")
    assert b_id in json.dumps(listed), listed
    for trace in (json.dumps(a.host.events), json.dumps(listed)):
        for mark in (C_ALIAS, found["own_fingerprint"], c.addr):
            assert mark not in trace, mark
    appeared = [e["device"]["device_id"] for e in events(a, "onNearbyDeviceAppeared")]
    assert set(appeared) == {b_id}, appeared

"""A nearby send that outlives its receiver's process: A and B pair by the
six words, A sends B a big file, B's process is killed mid-file (SIGKILL)
and started again on the same data directory with the page's start-up
commands. A's send is held, then parked once its wait for a path runs out (its
page told it waits, never that it failed), and retried when B shows up on
the LAN again, under the same session id; B's
user is asked again and accepts; A's page pauses and resumes the retried
send by its id; and the file lands byte-identical. Needs
root for `ip netns`."""

import hashlib
import os
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import two_instances  # noqa: F401 (fixture)
from test_nearby_transfer_commands_netns import event, events, pair, send, wait_for

MiB = 1024 * 1024
SIZE = 96 * MiB + 7  # 25 blocks of 4 MiB: big enough to be cut mid-way
CUT_AT = 8 * MiB  # B has committed at least two blocks when it dies


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.digest()


def test_a_send_survives_the_receivers_restart(two_instances, tmp_path):  # noqa: F811
    a, b = two_instances
    pair(a, b)
    b_id = b.ok("get_nearby_device_id")
    src = tmp_path / "outbox" / "big.bin"
    src.parent.mkdir()
    with open(src, "wb") as f:
        for _ in range(SIZE // MiB):
            f.write(os.urandom(MiB))
        f.write(os.urandom(SIZE % MiB))
    downloads = Path(b.ok("get_download_dir"))

    opened, started = send(a, b, b_id, [src], "accept_nearby_incoming")
    assert opened["ok"], opened
    session = opened["value"]
    cut = event(b, "onIncomingProgress", lambda p: p["sessionId"] == session and p["committed_offset"] >= CUT_AT)
    b.kill()
    assert cut["committed_offset"] < SIZE, cut
    assert not events(b, "onIncomingFileCompleted"), "the file finished before B could be cut"
    assert not (downloads / src.name).exists()

    # A holds the send for its peer, and once its wait for a path runs out
    # parks it for the peer: the page hears again that it waits for the
    # peer, never that it failed.
    blocked = event(a, "onTransferBlocked", lambda p: p["sessionId"] == session, timeout=30)
    assert blocked["reason"] == "peer-away" and blocked["side"] == "peer", blocked
    wait_for(a, "onTransferBlocked", 2, timeout=180)
    waits = [p for p in events(a, "onTransferBlocked") if p["sessionId"] == session]
    assert len(waits) == 2 and waits[1] == blocked, waits
    assert not [p for p in events(a, "onSessionFailed") if p["sessionId"] == session]
    # The send is parked for its retry, not over: the start answers nothing
    # of its outcome, which the page learns from the events.
    first = a.host.reply(started, timeout=30)
    assert first["ok"] and first["value"] is None, first

    # B comes back as the page starts it: a new core on the same data
    # directory, receiving, then visible and scanning. Its first announce
    # since it went quiet is a sighting, on which A retries the parked send
    # once, under the same id (so B listens before it announces itself).
    b.launch()
    b.start()
    b.ok("start_receiver")
    assert b.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0}) is None
    assert b.ok("start_nearby_discovery") is None
    try:
        card = event(b, "onIncomingNearbySession", lambda p: p["session"]["sessionId"] == session, timeout=90)
    except AssertionError as e:
        raise AssertionError(f"{e}\nA: " + "".join(a.host.stderr[-30:])) from None
    assert card["session"]["sender_device_id"] == a.ok("get_nearby_device_id"), card
    assert [f["name"] for f in card["files"]] == [src.name], card
    assert b.ok("accept_nearby_incoming", {"sessionId": session}) is None

    # The retried send is A's page's to steer by the same id: paused, it
    # refuses a second pause; resumed, it says so and goes on. (The retry
    # joins A's send table once its transfer starts, just after the accept.)
    resumed_before = len([p for p in events(a, "onTransferResumed") if p["sessionId"] == session])
    deadline = time.monotonic() + 30
    while True:
        paused = a.call("pause_transfer", {"sessionId": session})
        if paused["ok"] or "unknown session_id" not in paused["error"]["message"] or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert paused["ok"], paused
    again = a.call("pause_transfer", {"sessionId": session})
    assert not again["ok"] and again["error"]["message"].endswith("session is not active"), again
    # Held at its next block: resumed before that, the loop would never see the pause.
    end = time.monotonic() + 30
    while not any("transfer paused by this device's user" in line for line in a.host.stderr):
        assert time.monotonic() < end, "A never held the paused send: " + "".join(a.host.stderr[-30:])
        time.sleep(0.1)
    assert a.ok("resume_transfer", {"sessionId": session}) is None
    wait_for(a, "onTransferResumed", resumed_before + 1, timeout=30)
    resumed = [p for p in events(a, "onTransferResumed") if p["sessionId"] == session]
    assert len(resumed) == resumed_before + 1, resumed

    done = wait_for(b, "onIncomingFileCompleted", 1, timeout=120)
    assert len(done) == 1, "".join(b.host.stderr[-30:])
    landed = Path(done[0]["savedPath"])
    assert landed == downloads / src.name
    assert sha256_of(landed) == sha256_of(src)
    # The restarted B keeps no partial file of the killed process: its
    # receive starts at the first block and only moves forward, to the end.
    offsets = [p["committed_offset"] for p in events(b, "onIncomingProgress") if p["sessionId"] == session]
    assert offsets and offsets[0] <= 4 * MiB and offsets == sorted(offsets) and offsets[-1] == SIZE, offsets
    # A's page hears the file completed for the same session, and never that it failed.
    assert event(a, "onFileCompleted", lambda p: p["sessionId"] == session, timeout=60)
    assert not [p for p in events(a, "onSessionFailed") if p["sessionId"] == session]

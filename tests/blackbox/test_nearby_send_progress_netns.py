"""What the sender's user sees while a paired send runs over a slow link,
through the page's commands between two pn-headless instances in network
namespaces: each block the receiver commits reported to the sender within a
second and a half, with a rate from the start, the committed offset asked
mid-way agreeing with the receiver's, the receiver's cancel stopping the
sender within a block, and the sender's user ending the quick share a send
runs in stopping it on both sides. The sender's link is held to 80 Mbit/s
with `tc tbf` inside its own namespace. Needs root."""

import queue
import subprocess
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import two_instances  # noqa: F401 (fixture)
from paired_send import random_file
from test_nearby_transfer_commands_netns import event, pair, quick_share, send

SIZE = 200 * 1024 * 1024


def slow_link(inst):
    subprocess.run(["ip", "netns", "exec", inst.ns, "tc", "qdisc", "add", "dev", "pnlan0", "root", "tbf", "rate",
                    "80mbit", "burst", "64kb", "latency", "400ms"], check=True)


def stamped(inst, session, until, timeout, name="onProgress", counted=None):
    """Events `name` of `session` (from the `counted`-th event on, by default
    the next one) with the times they came out of the host's pipe, read until
    `until(events so far)` holds or `timeout` passes."""
    seen = []
    if counted is None:
        counted = len(inst.host.events)
    end = time.monotonic() + timeout
    while True:
        for ev, at in zip(inst.host.events[counted:], inst.host.event_times[counted:]):
            if ev["name"] == name and ev["payload"]["sessionId"] == session:
                seen.append((at, ev["payload"]))
        counted = len(inst.host.events)
        if time.monotonic() >= end or until(seen):
            return seen
        try:
            inst.host.take(timeout=0.1)
        except queue.Empty:
            pass


def history_status(inst, session, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for r in inst.ok("list_transfer_history"):
            if r["id"] == session:
                return r["status"]
        time.sleep(0.5)
    return None


def start(a, b, tmp_path):
    pair(a, b)
    slow_link(a)
    src = tmp_path / "big.bin"
    random_file(src, SIZE)
    opened, started = send(a, b, b.ok("get_nearby_device_id"), [src], "accept_nearby_incoming")
    assert opened["ok"], opened
    return src, opened["value"], started, time.monotonic()


def test_the_sender_hears_progress_every_second_and_knows_the_committed_offset(two_instances, tmp_path):  # noqa: F811
    a, b = two_instances
    src, session, started, t0 = start(a, b, tmp_path)
    early = stamped(a, session, lambda s: s and s[-1][1]["committed_offset"] >= SIZE * 0.4, timeout=60)
    assert early, "no progress on the sender before 40 %: " + "".join(a.host.stderr[-30:])
    file_id = early[-1][1]["fileId"]
    # Mid-way both sides answer the committed offset. The sender asks every
    # 500 ms and the answer waits behind up to 400 ms of queued data on this
    # link, where a 4 MiB block takes 0.42 s: the sender is at most two
    # blocks behind.
    mine = a.ok("get_committed_offset", {"sessionId": session, "fileId": file_id})
    theirs = b.ok("get_committed_offset", {"sessionId": session, "fileId": file_id})
    assert 0 < mine["committed_offset"] <= theirs["committed_offset"] <= SIZE, (mine, theirs)
    assert theirs["committed_block_index"] - mine["committed_block_index"] <= 2, (mine, theirs)
    late = stamped(a, session, lambda s: s and s[-1][1]["committed_offset"] >= SIZE, timeout=120)
    assert a.host.reply(started, timeout=120)["ok"]

    seen = early + late
    # The first within two seconds of the start (the handshake is done by
    # then). Then each block within a second and a half of the receiver's
    # commit: the sender asks every 500 ms and the answer may wait behind
    # 400 ms of queued data. Measured from the commit, not between two
    # reports: a receiver whose disk stalls commits nothing for a while, and
    # nothing new can be reported meanwhile.
    assert seen[0][0] - t0 < 2.5, seen[0][0] - t0
    commits = stamped(b, session, lambda s: s and s[-1][1]["committed_offset"] >= SIZE, timeout=30,
                      name="onIncomingProgress", counted=0)
    committed = {}
    for at, p in commits:
        committed.setdefault(p["committed_offset"], at)
    # Every commit, the mid-way calls' span included: the first report at or
    # past it. A sender that reported seldom would leave some commit unheard
    # for long even when each report it makes is fresh.
    reports = [(at, ev["payload"]) for ev, at in zip(a.host.events, a.host.event_times)
               if ev["name"] == "onProgress" and ev["payload"]["sessionId"] == session]
    lags = []
    for offset, at_commit in committed.items():
        heard = next((at for at, p in reports if p["committed_offset"] >= offset), None)
        assert heard is not None, (offset, [p["committed_offset"] for _, p in reports])
        lags.append((heard - at_commit, offset))
    worst = max(lags)
    assert worst[0] < 1.5, worst
    assert sum(1 for _, p in seen if p["bytesPerSec"] > 0) >= len(seen) * 0.8, [p["bytesPerSec"] for _, p in seen]
    offsets = [p["committed_offset"] for _, p in seen]
    assert offsets == sorted(offsets) and offsets[-1] == SIZE


def test_the_receivers_cancel_stops_the_sender_within_a_block(two_instances, tmp_path):  # noqa: F811
    a, b = two_instances
    src, session, started, _ = start(a, b, tmp_path)
    stamped(a, session, lambda s: s and s[-1][1]["committed_offset"] >= SIZE * 0.3, timeout=60)
    assert b.ok("cancel_transfer", {"sessionId": session}) is None
    told = time.monotonic()
    reply = a.host.reply(started, timeout=60)
    stopped = time.monotonic()
    assert not reply["ok"], reply
    # One 4 MiB block at 80 Mbit/s is under half a second.
    assert stopped - told < 3, stopped - told
    assert event(a, "onTransferCancelled", timeout=10)["by"] == "peer"
    assert history_status(a, session) == "cancelled"
    assert history_status(b, session) == "cancelled"
    assert not (Path(b.ok("get_download_dir")) / src.name).exists()


def test_ending_the_quick_share_mid_send_cancels_the_send_on_both_sides(two_instances, tmp_path):  # noqa: F811
    a, b = two_instances
    quick_share(a, b)
    slow_link(a)
    src = tmp_path / "big.bin"
    random_file(src, SIZE)
    metas = [a.ok("read_file_meta", {"localPath": str(src), "blockSize": 0})]
    opening = a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b.ok("get_nearby_device_id"),
                                                           "files": metas})
    card = event(b, "onQuickShareIncoming", timeout=60)
    assert b.ok("accept_nearby_incoming", {"sessionId": card["session"]["sessionId"]}) is None
    opened = a.host.reply(opening, timeout=60)
    assert opened["ok"], opened
    session = opened["value"]
    assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
        {"fileId": metas[0]["fileId"], "path": str(src)}]}) is None
    started = a.host.invoke("start_transfer", {"sessionId": session})
    stamped(a, session, lambda s: s and s[-1][1]["committed_offset"] >= SIZE * 0.2, timeout=60)

    assert a.ok("end_quick_share") is None
    told = time.monotonic()
    reply = a.host.reply(started, timeout=60)
    assert not reply["ok"], reply
    assert time.monotonic() - told < 3, time.monotonic() - told
    assert event(a, "onTransferCancelled", lambda p: p["sessionId"] == session, timeout=10)["by"] != "peer"
    assert history_status(a, session) == "cancelled"
    # B heard the cancel "end-quick-share": its session stopped and its quick share ended.
    assert history_status(b, session) == "cancelled"
    assert event(b, "onQuickShareSessionEnded", timeout=30)["peer_device_id"] == a.ok("get_nearby_device_id")
    assert not (Path(b.ok("get_download_dir")) / src.name).exists()

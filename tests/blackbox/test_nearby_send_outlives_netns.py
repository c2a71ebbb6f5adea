"""A paired send that outlives its receiver's process, through the page's
commands between two pn-headless instances in network namespaces, the
sender's link held to a known rate with `tc tbf`: the receiver is killed
at about 45 % of a gibibyte and started again at once on the same data
directory; the sender's blocked send dials the receiver's control anchor
again by itself and goes on within 30 s of the restart, the file lands
byte-identical, and the small file delivered before the kill is not
delivered again. Needs root for `ip netns`."""

import os
import subprocess
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import two_instances  # noqa: F401 (fixture)
from paired_send import digest, random_file
from test_nearby_transfer_commands_netns import event, events, pair, send, visible_and_receiving, wait_for

MiB = 1024 * 1024


def limit(inst, rate):
    subprocess.run(["ip", "netns", "exec", inst.ns, "tc", "qdisc", "add", "dev", "pnlan0", "root", "tbf", "rate",
                    rate, "burst", "256kb", "latency", "400ms"], check=True)


def outbox(tmp_path, size):
    """A small note and a big file, in that order: (note, big)."""
    src = tmp_path / "outbox"
    src.mkdir()
    note, big = src / "note.txt", src / "big.bin"
    note.write_bytes(b"delivered before anything went wrong\n")
    random_file(big, size)
    return note, big


def committed(inst, session, at_least, timeout):
    """B's first progress in `session` at or past `at_least` bytes of a file
    not yet whole."""
    return event(inst, "onIncomingProgress", lambda p: p["sessionId"] == session and at_least <= p["committed_offset"]
                 < p["total_size"], timeout=timeout)


def landed(b, session, name, timeout):
    done = event(b, "onIncomingFileCompleted",
                 lambda p: p["sessionId"] == session and Path(p["savedPath"]).name == name, timeout=timeout)
    return Path(done["savedPath"])


def shown(downloads):
    """What a user sees in the download folder (the partial-file folder is hidden)."""
    return sorted(p.name for p in downloads.iterdir() if not p.name.startswith("."))


def history_status(inst, session, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for r in inst.ok("list_transfer_history"):
            if r["id"] == session:
                return r["status"]
        time.sleep(0.5)
    return None


def one_completed_record(inst, session, files, timeout=30):
    """The session's one history record on `inst` once it reads completed:
    it lists every file of the session (paths) with all its bytes."""
    end = time.monotonic() + timeout
    while True:
        records = [r for r in inst.ok("list_transfer_history") if r["id"] == session]
        if records and records[0]["status"] == "completed" or time.monotonic() > end:
            break
        time.sleep(0.5)
    assert len(records) == 1, records
    r = records[0]
    assert r["status"] == "completed", r
    assert [(f["name"], f["size"], f["bytes_done"]) for f in r["files"]] == [
        (p.name, p.stat().st_size, p.stat().st_size) for p in files], r
    return r


def dead_partial_folders(downloads, pid):
    """Partial folders under the download directory of processes other than `pid`."""
    partial = downloads / ".pellun-partial"
    if not partial.is_dir():
        return []
    return sorted(p.name for p in partial.iterdir() if not p.name.startswith(f"pn-dataplane-{pid}-"))


def test_a_send_dials_its_restarted_receiver_again_and_goes_on(two_instances, tmp_path):  # noqa: F811
    a, b = two_instances
    size = 1024 * MiB
    pair(a, b)
    limit(a, "400mbit")  # 45 % of the gibibyte after about 10 s
    note, big = outbox(tmp_path, size)
    # Three small files land in a burst before the big one: an empty one,
    # one with a name beyond ASCII, one whose name is taken on B already.
    empty, accented, collide = (note.parent / n for n in ("empty.txt", "résumé 日本.txt", "collide.txt"))
    empty.write_bytes(b"")
    accented.write_bytes(os.urandom(1600))
    collide.write_bytes(os.urandom(4113))
    downloads = Path(b.ok("get_download_dir"))
    downloads.mkdir(parents=True, exist_ok=True)
    (downloads / collide.name).write_bytes(b"already here\n")
    files = [empty, accented, collide, big]
    opened, started = send(a, b, b.ok("get_nearby_device_id"), files, "accept_nearby_incoming")
    assert opened["ok"], opened
    session = opened["value"]
    done = wait_for(b, "onIncomingFileCompleted", 3, timeout=60)
    assert len([p for p in done if p["sessionId"] == session]) == 3, done
    committed(b, session, int(size * 0.45), timeout=120)
    b.kill()
    assert not (downloads / big.name).exists()

    # B comes back at once as its page starts it, on the same data directory.
    b.launch()
    b.start()
    restarted = time.monotonic()
    visible_and_receiving(b)
    try:
        card = event(b, "onIncomingNearbySession", lambda p: p["session"]["sessionId"] == session, timeout=30)
    except AssertionError:
        raise AssertionError("no retried card on B; A: " + "".join(a.host.stderr[-60:])) from None
    # Only the file B had not verified is offered again.
    assert [f["name"] for f in card["files"]] == [big.name], card
    assert b.ok("accept_nearby_incoming", {"sessionId": session}) is None
    first = event(b, "onIncomingProgress", lambda p: p["sessionId"] == session, timeout=30)
    assert time.monotonic() - restarted < 30, time.monotonic() - restarted
    assert first["committed_offset"] < size, first

    assert landed(b, session, big.name, timeout=180) == downloads / big.name
    assert digest(downloads / big.name) == digest(big)
    assert len(shown(downloads)) == 5 and big.name in shown(downloads), shown(downloads)
    # The killed process's partial folder went at the restart.
    assert dead_partial_folders(downloads, b.host.proc.pid) == []
    # A's page never heard the send fail: its start answers the outcome.
    reply = a.host.reply(started, timeout=60)
    assert reply["ok"], reply
    assert not [p for p in events(a, "onSessionFailed") if p["sessionId"] == session]
    # One record on each side, completed, with the files that landed before
    # the kill, each with all its bytes, as well as the file the retry carried.
    for inst in (a, b):
        one_completed_record(inst, session, files)

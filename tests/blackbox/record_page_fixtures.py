"""Records the page scenarios' fixtures from a real core: two pn-headless
instances in two network namespaces pair, A sends B a file B accepts, then
a second file B cannot save (its download folder was replaced by a plain
file); then A restarts with its pairings.bin damaged and tries to send
again. Every event each side saw
and the replies the page reads are written to page/test/scenarios/fixtures/.
Run as root from the repository:

    PN_HEADLESS=build/asan/tools/pn-headless \\
        /usr/bin/python3 tests/blackbox/record_page_fixtures.py

The scenarios replay these streams; nothing in them is written by hand."""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from instances import on_segment  # noqa: E402
from test_nearby_transfer_commands_netns import event, pair, wait_for  # noqa: E402

OUT = Path(__file__).resolve().parents[2] / "page" / "test" / "scenarios" / "fixtures"
# Progress lines kept per file: enough to show the bar move, small enough to read.
KEEP_PROGRESS = 12


def trimmed(events):
    """The events in order, the progress of each file thinned to its first,
    every n-th and last line (offsets only grow, so the shape stays)."""
    by_file = {}
    for i, ev in enumerate(events):
        if ev["name"] in ("onProgress", "onIncomingProgress", "onBytesSent"):
            by_file.setdefault((ev["name"], ev["payload"].get("fileId")), []).append(i)
    drop = set()
    for idx in by_file.values():
        step = max(1, len(idx) // KEEP_PROGRESS)
        keep = set(idx[::step]) | {idx[0], idx[-1]}
        drop |= set(idx) - keep
    return [ev for i, ev in enumerate(events) if i not in drop]


def stream(inst, since):
    return [{"name": ev["name"], "payload": ev["payload"]} for ev in trimmed(inst.host.events[since:])]


def send_one(a, b, b_id, path, answer="accept_nearby_incoming"):
    """A opens, names and starts a session of one file; B answers. The
    session id and the replies the page reads."""
    meta = a.ok("read_file_meta", {"localPath": str(path), "blockSize": 0})
    opening = a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": [meta]})
    card = event(b, "onIncomingNearbySession", lambda p: p["files"][0]["name"] == path.name, timeout=90)
    assert b.ok(answer, {"sessionId": card["session"]["sessionId"]}) is None
    opened = a.host.reply(opening, timeout=60)
    assert opened["ok"], opened
    session = opened["value"]
    assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [{"fileId": meta["fileId"], "path": str(path)}]}) is None
    started = a.host.reply(a.host.invoke("start_transfer", {"sessionId": session}), timeout=300)
    return session, meta, started


def settle(inst, session, timeout=30):
    end = time.monotonic() + timeout
    while session not in json.dumps(inst.ok("list_transfer_history")) and time.monotonic() < end:
        time.sleep(0.5)
    return inst.ok("list_transfer_history")


def side(inst, since, **replies):
    return {"device_id": inst.ok("get_nearby_device_id"), "events": stream(inst, since), "replies": replies}


def main():
    headless = os.environ.get("PN_HEADLESS")
    if not headless or not os.path.exists(headless):
        sys.exit("PN_HEADLESS must name the built pn-headless")
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp_path = Path(tmp)
        with on_segment(headless, tmp_path, "pnrec", ("a", "b")) as (made, _):
            a, b = made
            pair(a, b)
            b_id = b.ok("get_nearby_device_id")
            src = tmp_path / "outbox"
            src.mkdir()
            report = src / "report.pdf"
            report.write_bytes(os.urandom(24 * 1024 * 1024 + 17))
            # A slow way out of A, so both cores report the file on its way.
            subprocess.run(["ip", "netns", "exec", a.ns, "tc", "qdisc", "add", "dev", "pnlan0", "root", "tbf", "rate",
                            "48mbit", "burst", "64kb", "latency", "400ms"], check=True, capture_output=True)
            marks = (len(a.host.events), len(b.host.events))
            unified = a.ok("list_unified_devices")
            session, meta, started = send_one(a, b, b_id, report)
            assert started["ok"], started
            wait_for(b, "onIncomingFileCompleted", 1, timeout=120)
            fixture = {
                "recorded_by": "tests/blackbox/record_page_fixtures.py",
                "a": side(a, marks[0], list_unified_devices=unified, read_file_meta=meta,
                          create_nearby_send_session=session, list_transfer_history=settle(a, session)),
                "b": side(b, marks[1], list_unified_devices=b.ok("list_unified_devices"),
                          list_transfer_history=settle(b, session), get_download_dir=b.ok("get_download_dir")),
            }
            (OUT / "nearby-send.json").write_text(json.dumps(fixture, indent=1, ensure_ascii=False) + "\n")

            # B's download folder is gone and a plain file stands in its place.
            downloads = Path(b.ok("get_download_dir"))
            for f in downloads.iterdir():
                f.unlink()
            downloads.rmdir()
            downloads.write_text("not a folder\n")
            notes = src / "notes.txt"
            notes.write_bytes(os.urandom(64 * 1024))
            marks = (len(a.host.events), len(b.host.events))
            session, meta, started = send_one(a, b, b_id, notes)
            for inst, name in ((a, "onSessionFailed"), (b, "onIncomingSessionFailed")):
                end = time.monotonic() + 60
                while not any(ev["name"] in (name, "onTransferHistoryChanged") and session in json.dumps(ev["payload"])
                              for ev in inst.host.events[marks[0] if inst is a else marks[1]:]) \
                        and time.monotonic() < end:
                    try:
                        inst.host.take(timeout=1.0)
                    except Exception:
                        pass
            time.sleep(2)
            fixture = {
                "recorded_by": "tests/blackbox/record_page_fixtures.py",
                "a": side(a, marks[0], list_unified_devices=unified, read_file_meta=meta, create_nearby_send_session=session,
                          start_transfer=started, list_transfer_history=settle(a, session)),
                "b": side(b, marks[1], list_unified_devices=b.ok("list_unified_devices"),
                          list_transfer_history=settle(b, session), get_download_dir=str(downloads)),
            }
            (OUT / "nearby-receive-unsaved.json").write_text(json.dumps(fixture, indent=1, ensure_ascii=False) + "\n")

            # A starts again with its pairing store damaged: the store is set
            # aside and A no longer knows B as paired.
            a.stop()
            store = next(a.home.rglob("pairings.bin"))
            store.write_bytes(b"\x00damaged" + os.urandom(64))
            a.launch()
            a.start()
            mark = len(a.host.events)
            for cmd, args in (("set_nearby_visible", {"visible": True, "timeoutSecs": 0}), ("start_nearby_discovery", None),
                              ("start_receiver", None)):
                a.call(cmd, args)
            event(a, "onUnifiedDeviceAppeared", lambda p: p["device"].get("device_id") == b_id, timeout=60)
            meta = a.ok("read_file_meta", {"localPath": str(report), "blockSize": 0})
            refused = a.call("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": [meta]}, timeout=90)
            fixture = {
                "recorded_by": "tests/blackbox/record_page_fixtures.py",
                "a": side(a, mark, list_unified_devices=a.ok("list_unified_devices"), read_file_meta=meta,
                          create_nearby_send_session=refused, list_transfer_history=a.ok("list_transfer_history")),
            }
            (OUT / "nearby-pairing-gone.json").write_text(json.dumps(fixture, indent=1, ensure_ascii=False) + "\n")

    print("written:", *sorted(p.name for p in OUT.iterdir()))


if __name__ == "__main__":
    main()

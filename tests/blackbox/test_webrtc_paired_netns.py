"""Two paired devices of no account over the WebRTC data path: A and B pair
by the six words through the page's commands, and with PN_FORCE_WEBRTC set
A's send to B skips the LAN probe and moves its files over one data channel
("server-p2p") signalled over the sealed LAN control anchor. B's user is
asked at the channel's first prepare; an empty file, one of three blocks and
a byte, and a larger one land byte-identical, and both histories hold the
session. Two pn-headless, each in a namespace of its own on one segment.
Needs root for `ip netns`."""

import json
import os
import queue
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import on_segment
from paired_send import digest, random_file
from test_nearby_transfer_commands_netns import events, pair

BIG = 24 * 1024 * 1024
ENV = {"PN_FORCE_WEBRTC": "1", "PN_WEBRTC_STUN": "",
       "PN_LOG": "pn::svc::nearby=debug,pn::transport::webrtc=debug,pn=info,warn"}


def pump(inst, seconds=0.5):
    try:
        inst.host.take(timeout=seconds)
    except queue.Empty:
        pass


def stack_started(inst, timeout=120):
    """Waits until no start of the instance's WebRTC stack is in progress
    (a thread named "pn-webrtc-start", gone once the stack is made); the
    stack starts only when a session needs it, so mostly there is none."""
    tasks = Path(f"/proc/{inst.host.proc.pid}/task")
    end = time.monotonic() + timeout

    def starting():
        names = []
        for t in tasks.iterdir():
            try:
                names.append((t / "comm").read_text().strip())
            except OSError:
                pass
        return "pn-webrtc-start" in names
    while starting():
        assert time.monotonic() < end, "the WebRTC stack did not start"
        time.sleep(0.2)


def answer_cards_until(a, call, b, timeout):
    """Pumps both until A's reply to `call` comes, accepting B's cards
    meanwhile: (the reply, the sessions B accepted)."""
    accepted = []
    end = time.monotonic() + timeout
    while call not in a.host.replies:
        assert time.monotonic() < end, ("no reply", "".join(a.host.stderr[-40:]), "".join(b.host.stderr[-40:]))
        for card in events(b, "onIncomingNearbySession"):
            sid = card["session"]["sessionId"]
            if sid not in accepted:
                assert b.ok("accept_nearby_incoming", {"sessionId": sid}) is None
                accepted.append(sid)
        pump(a, 0.2)
        pump(b, 0.2)
    return a.host.replies.pop(call), accepted


def test_files_cross_one_data_channel_between_two_paired_devices(headless_path, tmp_path):  # noqa: F811
    with on_segment(headless_path, tmp_path, "pnwp", ("a", "b"), env=ENV) as ((a, b), _):
        pair(a, b)
        for inst in (a, b):
            stack_started(inst)
        a_id, b_id = a.ok("get_nearby_device_id"), b.ok("get_nearby_device_id")

        src = tmp_path / "outbox"
        src.mkdir()
        empty = src / "empty.txt"
        empty.write_bytes(b"")
        big = src / "big.bin"
        random_file(big, BIG)
        probe = a.ok("read_file_meta", {"localPath": str(big), "blockSize": 0})
        edge = src / "edge.bin"
        edge.write_bytes(os.urandom(3 * probe["blockSize"] + 1))
        paths = [empty, edge, big]
        metas = [a.ok("read_file_meta", {"localPath": str(p), "blockSize": 0}) for p in paths]

        opening = a.host.invoke("create_nearby_send_session", {"nearbyDeviceId": b_id, "files": metas})
        opened, early = answer_cards_until(a, opening, b, 180)
        assert opened["ok"], (opened, "".join(a.host.stderr[-40:]), "".join(b.host.stderr[-40:]))
        session = opened["value"]
        # The data channel, not the LAN: the probe was skipped and the offer
        # went out over the anchor.
        assert any("forcing ServerP2p" in line for line in a.host.stderr), "".join(a.host.stderr[-40:])
        assert any("[pellun/webrtc] datachannel: open" in line for line in a.host.stderr)
        assert any("[pellun/webrtc] datachannel: open" in line for line in b.host.stderr)
        assert a.ok("set_send_file_paths", {"sessionId": session, "paths": [
            {"fileId": m["fileId"], "path": str(p)} for m, p in zip(metas, paths)]}) is None
        started, later = answer_cards_until(a, a.host.invoke("start_transfer", {"sessionId": session}), b, 300)
        assert started["ok"], (started, "".join(a.host.stderr[-40:]))
        # B's user was asked once, about this session, with the sender named.
        assert early + later == [session]
        [card] = events(b, "onIncomingNearbySession")
        assert card["session"]["sender_device_id"] == a_id, card
        assert [f["name"] for f in card["files"]] == [p.name for p in paths], card

        end = time.monotonic() + 240
        while len([p for p in events(b, "onIncomingFileCompleted") if p["sessionId"] == session]) < len(paths):
            assert time.monotonic() < end, "".join(b.host.stderr[-40:])
            pump(b)
        done = {Path(p["savedPath"]).name: Path(p["savedPath"])
                for p in events(b, "onIncomingFileCompleted") if p["sessionId"] == session}
        for p in paths:
            assert digest(done[p.name]) == digest(p), p.name

        def records(inst):
            return [r for r in inst.ok("list_transfer_history") if r["id"] == session]
        end = time.monotonic() + 60
        while not (records(a) and records(b)):
            assert time.monotonic() < end, (a.ok("list_transfer_history"), b.ok("list_transfer_history"))
            time.sleep(0.5)
        for inst, peer in ((a, b_id), (b, a_id)):
            [rec] = records(inst)
            assert rec["peer_device_id"] == peer and "completed" in json.dumps(rec), rec

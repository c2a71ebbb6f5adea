"""A paired send whose link is cut for 130 s while the receiver stays alive,
longer than the sender's 120-s wait for a path (which starts only once the
stalled upload gives up), through the page's commands between two
pn-headless instances in network namespaces: once the link is back the
send goes on by itself, healed in its wait or parked and retried under its
id when the receiver is seen again, and completes; the small file
delivered before the cut is not delivered again; each side keeps one
record of the session, completed, listing both files whole. The suite cuts
for 130 s; PN84_CUT_SECONDS=320 is the long form (not run by CI), past the
receiver's own wait too. Needs root for `ip netns`."""

import os
import queue
import subprocess
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from instances import two_instances  # noqa: F401 (fixture)
from paired_send import digest
from test_nearby_send_outlives_netns import MiB, committed, landed, limit, one_completed_record, outbox, shown
from test_nearby_transfer_commands_netns import events, pair, send

CUT_SECONDS = float(os.environ.get("PN84_CUT_SECONDS", "130"))


def test_a_send_whose_link_is_cut_past_its_wait_is_retried_when_the_link_is_back(two_instances, tmp_path):  # noqa: F811
    a, b = two_instances
    size = 200 * MiB
    pair(a, b)
    limit(a, "80mbit")  # 45 % of the file after about 9 s
    note, big = outbox(tmp_path, size)
    downloads = Path(b.ok("get_download_dir"))
    opened, started = send(a, b, b.ok("get_nearby_device_id"), [note, big], "accept_nearby_incoming")
    assert opened["ok"], opened
    session = opened["value"]
    assert landed(b, session, note.name, timeout=60) == downloads / note.name
    committed(b, session, int(size * 0.45), timeout=60)

    # A's port leaves the segment's bridge: its link stays up, nothing passes.
    hub = a.ns[:-1] + "h"
    subprocess.run(["ip", "netns", "exec", hub, "ip", "link", "set", "pnh0", "nomaster"], check=True)
    try:
        time.sleep(CUT_SECONDS)
    finally:
        subprocess.run(["ip", "netns", "exec", hub, "ip", "link", "set", "pnh0", "master", "pnbr0"], check=True)

    # The send goes on by itself: healed in its wait, or parked and retried
    # under its id once B is seen again, when B's user accepts it again.
    done, answered = None, 1
    end = time.monotonic() + 240 + max(0.0, CUT_SECONDS - 130)
    while done is None:
        assert time.monotonic() < end, "the send never completed; A: " + "".join(a.host.stderr[-40:])
        cards = [c for c in events(b, "onIncomingNearbySession") if c["session"]["sessionId"] == session]
        if len(cards) > answered:
            assert [f["name"] for f in cards[-1]["files"]] == [big.name], cards[-1]
            assert b.ok("accept_nearby_incoming", {"sessionId": session}) is None
            answered = len(cards)
        done = next((p for p in events(b, "onIncomingFileCompleted")
                     if p["sessionId"] == session and Path(p["savedPath"]).name == big.name), None)
        time.sleep(0.2)
        try:
            b.host.take(timeout=0.5)
        except queue.Empty:
            pass
    assert Path(done["savedPath"]) == downloads / big.name
    assert digest(downloads / big.name) == digest(big)
    assert shown(downloads) == sorted([note.name, big.name])
    # One record on each side, completed, listing both files whole: the
    # first attempt's end does not outlive its retry.
    for inst in (a, b):
        one_completed_record(inst, session, [note, big], timeout=60)
    evs = b.host.events
    last_card = max(i for i, ev in enumerate(evs)
                    if ev["name"] == "onIncomingNearbySession" and ev["payload"]["session"]["sessionId"] == session)
    late = [ev for ev in evs[last_card:] if ev["name"] == "onIncomingSessionFailed" and ev["payload"]["sessionId"] == session]
    assert not late, ("an earlier attempt reported a failure after its retry was asked", late)
    # A's page was told the send waits for its peer, never that it failed.
    assert [p["reason"] for p in events(a, "onTransferBlocked") if p["sessionId"] == session][:1] == ["peer-away"]
    assert not [p for p in events(a, "onSessionFailed") if p["sessionId"] == session], events(a, "onSessionFailed")

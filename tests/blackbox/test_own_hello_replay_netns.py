"""A replayed own-device hello, through the page's commands between two
pn-headless instances of one account (B joined A's account by its code) in
network namespaces: B opens a send to A, and a host on the segment that saw
its opening lines replays them byte for byte from several addresses of a
third namespace once B's user has cancelled the send. A answers none of
them past the seal-salt line: the hello's id stays refused for its window
however its session ended. Needs root for `ip netns`."""

import json
import subprocess
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from headless_send import add_addresses, open_send, visible
from instances import SUBNET
from test_enrollment_netns import offer, offer_segment
from test_nearby_transfer_commands_netns import events

HERE = Path(__file__).resolve().parent
REPLAYERS = [f"{SUBNET}.{n}" for n in (30, 31, 32)]


def test_a_replayed_own_device_hello_is_refused(headless_path, tmp_path, pnctl_json):  # noqa: F811
    with offer_segment(headless_path, tmp_path, pnctl_json, "pn84r") as (a, b, c):
        # B joins A's account by the code A shows, both users confirming the words.
        enroll_id, qr, _ = offer(a)
        assert b.ok("begin_enrollment_from_qr", {"qrUri": qr}) == enroll_id
        words = a.wait_event("onSasReady", timeout=120)["sas"]
        assert b.wait_event("onSasReady", timeout=120)["sas"] == words
        assert a.ok("approve_joiner", {"enrollId": enroll_id, "expectedSas": words}) is None
        assert b.ok("confirm_enrollment_sas", {"enrollId": enroll_id, "expectedSas": words}) is None
        a.wait_event("onEnrollmentCompleted", timeout=120)
        b.wait_event("onEnrollmentCompleted", timeout=120)
        a_id = a.ok("get_nearby_device_id")
        visible(a)
        visible(b, receiving=False)
        add_addresses(c.ns, REPLAYERS)

        # What a host on the segment sees of B's opening lines to A.
        hub = a.ns[:-1] + "h"
        sniff = subprocess.Popen(["ip", "netns", "exec", hub, "python3", str(HERE / "tcp_sniff.py"), b.addr, a.addr,
                                  "53318", "120"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert sniff.stdout.readline().strip() == "sniffing"
        note = tmp_path / "note.txt"
        note.write_text("sent once\n")
        end = time.monotonic() + 60
        while True:
            opening, _ = open_send(b, a_id, [note])
            reply = b.host.reply(opening, timeout=90)
            if reply["ok"] or time.monotonic() > end:
                break
            time.sleep(1)  # A's announce not heard yet
        assert reply["ok"], (reply, "".join(b.host.stderr[-30:]))
        session = reply["value"]
        # B's user cancels; the session ends without completing on A.
        assert b.call("cancel_transfer", {"sessionId": session})["ok"]
        seen = json.loads(sniff.communicate("stop\n", timeout=60)[0].splitlines()[-1])["streams"]
        # The opening lines of the connection that carried this session.
        captured = None
        for lines in seen:
            hellos = [json.loads(line) for line in lines if '"session-hello"' in line]
            if hellos and hellos[0]["kex"] and hellos[0]["sessionId"] == session:
                captured = {"lines": lines[: lines.index(next(x for x in lines if '"session-hello"' in x)) + 1]}
        assert captured, seen
        replayed = session

        end = time.monotonic() + 30
        while not any(r["id"] in (session, replayed) for r in a.ok("list_transfer_history")):
            assert time.monotonic() < end, "A never ended the session"
            time.sleep(0.2)

        replay = subprocess.run(["ip", "netns", "exec", c.ns, "python3", str(HERE / "line_replay.py"), a.addr, "53318",
                                 ",".join(REPLAYERS)], input=json.dumps(captured), capture_output=True, text=True,
                                timeout=60, check=True)
        answers = [json.loads(line) for line in replay.stdout.splitlines()]
        assert len(answers) == len(REPLAYERS), replay
        for got in answers:
            acks = [line for line in got["got"] if '"session-ack"' in line]
            assert not acks, ("a replayed hello was answered", got)
            assert got["closed"], got
        # Nothing of it reached A's page either.
        assert [p for p in events(a, "onIncomingSessionFailed") if p.get("sessionId") not in (None, session)] == []

"""A burst against the receiver's control port from a third namespace,
through the page's commands between two paired pn-headless instances: a
host keeping the opening slots and the line before them taken from sixteen
addresses makes the paired sender's candidate exchanges fail while it lasts
(unless the line serves it in turn), and the sender forgets the address that
failed; once it is over, the sender's next send dials the
receiver (whose adverts name the same address as before) and completes.
Set PN84_BURST_SECONDS (40 for the long form) to burst longer; the suite
bursts for 12 s. Needs root for `ip netns`."""

import json
import os
import subprocess
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from headless_send import add_addresses, cards, open_send, pump, send_and_finish
from instances import SUBNET, on_segment
from paired_send import digest, random_file
from test_nearby_transfer_commands_netns import pair

HERE = Path(__file__).resolve().parent
SECONDS = float(os.environ.get("PN84_BURST_SECONDS", "12"))
ATTACKERS = [f"{SUBNET}.{n}" for n in range(40, 56)]
# Connections each attacking address keeps open: twice what the opening slots
# and the line before them hold together (8 each of 16 addresses), so both
# stay taken even when a loaded machine slows the attacker's renewals.
PER_ADDR = 16


def test_a_burst_on_the_control_port_leaves_the_next_send_its_address(headless_path, tmp_path):  # noqa: F811
    with on_segment(headless_path, tmp_path, "pn84b", ("a", "b"), hosts=("c",)) as (made, hosts):
        a, b = made
        c = hosts[0]
        pair(a, b)
        b_id = b.ok("get_nearby_device_id")
        add_addresses(c.ns, ATTACKERS)
        outbox = tmp_path / "outbox"
        outbox.mkdir()
        note = outbox / "note.txt"
        note.write_text("during the burst\n")
        after = outbox / "after.bin"
        random_file(after, 1 << 20)
        downloads = Path(b.ok("get_download_dir"))

        burst = subprocess.Popen(
            ["ip", "netns", "exec", c.ns, "python3", str(HERE / "control_port_burst.py"), b.addr, "53318",
             str(SECONDS), ",".join(ATTACKERS), str(PER_ADDR)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            began = time.monotonic()
            declined = set()
            time.sleep(2)
            # A's user sends while the burst lasts; B's user declines what
            # reaches it.
            failed = []
            while not failed and time.monotonic() < began + SECONDS - 3:
                call, _ = open_send(a, b_id, [note])
                end = time.monotonic() + 60
                while call not in a.host.replies:
                    assert time.monotonic() < end, "A's send during the burst never came back"
                    for x in cards(b):
                        sid = x["session"]["sessionId"]
                        if sid not in declined:
                            b.call("reject_incoming", {"sessionId": sid})
                            declined.add(sid)
                    pump(a, 0.1)
                    pump(b, 0.1)
                reply = a.host.replies.pop(call)
                if not reply["ok"] and "rejected" not in reply["error"]["message"]:
                    failed.append(reply["error"]["message"])
            out, err = burst.communicate(timeout=SECONDS + 60)
        finally:
            if burst.poll() is None:
                burst.kill()
                burst.wait()
        counts = json.loads(out.splitlines()[-1])
        print("burst", counts, "failed during it", failed)
        # Mostly the burst holds the port: A's exchange cannot get in and A
        # forgets B's address. On a loaded machine the attacker's renewals
        # can lag and the line before the opening slots serves A in turn
        # through it (every send during it came back declined by B's user).
        if not failed:
            print("the paired sender was served in turn through the burst", counts, err)

        # Once it is over: from B's next advert at the latest (every 2 s), A
        # dials it and the send completes.
        time.sleep(2.5)
        send_and_finish(a, b, b_id, [after], timeout=60)
        assert digest(downloads / after.name) == digest(after)

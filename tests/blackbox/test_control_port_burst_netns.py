"""Churn against the receiver's control port from a third namespace,
through the page's commands between two paired pn-headless instances: a
host holding eight addresses of the segment's own /24 keeps 24 connections
open from each, each sending a scrap of an opening line and closed again
after 1 to 2.6 s (under the receiver's shed delay), so the opening slots
and the line before them stay taken by it. The host shares the port's room
as one host, and the paired sender's connections are the paired device's,
never the ones turned away: every send during the churn completes, and the
next one after it as well. Set PN84_BURST_SECONDS (40 for the long form) to
churn longer; the suite churns for 15 s. Needs root for `ip netns`."""

import json
import os
import subprocess
import time
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from headless_send import add_addresses, send_and_finish
from instances import SUBNET, on_segment
from paired_send import digest, random_file
from test_nearby_transfer_commands_netns import pair

HERE = Path(__file__).resolve().parent
SECONDS = float(os.environ.get("PN84_BURST_SECONDS", "15"))
ATTACKERS = [f"{SUBNET}.{n}" for n in range(40, 48)]
PER_ADDR = 24
HOLD = "1.0,2.6"


def test_churn_on_the_control_port_fails_no_paired_send(headless_path, tmp_path):  # noqa: F811
    with on_segment(headless_path, tmp_path, "pn84b", ("a", "b"), hosts=("c",)) as (made, hosts):
        a, b = made
        c = hosts[0]
        pair(a, b)
        b_id = b.ok("get_nearby_device_id")
        add_addresses(c.ns, ATTACKERS)
        outbox = tmp_path / "outbox"
        outbox.mkdir()
        files = []
        for i in range(12):
            f = outbox / f"during-{i}.bin"
            random_file(f, (256 << 10) + i)
            files.append(f)
        after = outbox / "after.bin"
        random_file(after, 1 << 20)
        downloads = Path(b.ok("get_download_dir"))

        burst = subprocess.Popen(
            ["ip", "netns", "exec", c.ns, "python3", str(HERE / "control_port_burst.py"), b.addr, "53318",
             str(SECONDS), ",".join(ATTACKERS), str(PER_ADDR), HOLD],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(2)  # the churn holds what it can
            began = time.monotonic()
            sent = []
            # A's user sends one file after another while the churn lasts;
            # B's user accepts each. Each send opens while the churn holds the
            # port (its opening is what the churn contends for); one that
            # waited out a shed slot may end after the churn.
            for f in files:
                if sent and time.monotonic() - began > SECONDS - 4:
                    break
                assert burst.poll() is None, "the churn ended before a send made during it opened"
                sent.append(send_and_finish(a, b, b_id, [f], timeout=60))
            out, err = burst.communicate(timeout=SECONDS + 60)
        finally:
            if burst.poll() is None:
                burst.kill()
                burst.wait()
        counts = json.loads(out.splitlines()[-1])
        print("churn", counts, "sends during it", len(sent))
        # The churn did what it set out to: connections renewed all along.
        assert counts["opened"] > len(ATTACKERS) * PER_ADDR, (counts, err)
        assert len(sent) >= 2, sent
        for f in files[: len(sent)]:
            assert digest(downloads / f.name) == digest(f), f.name
        send_and_finish(a, b, b_id, [after], timeout=60)
        assert digest(downloads / after.name) == digest(after)

"""The receiver's data plane against slow bodies and churn from a third
namespace, through the page's commands between two paired pn-headless
instances: a host sending full upload heads and then a body byte every 5 s
from four addresses, and renewing connections faster than the shed delay
from eight, does not keep the paired sender out while it floods nor after.
Set PN84_FLOOD_SECONDS (90 for the long form) to flood longer; the suite
floods for 25 s. Needs root for `ip netns`."""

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
SECONDS = float(os.environ.get("PN84_FLOOD_SECONDS", "25"))
ATTACKERS = [f"{SUBNET}.{n}" for n in range(20, 28)]


def test_slow_bodies_and_churn_keep_no_paired_send_out(headless_path, tmp_path):  # noqa: F811
    with on_segment(headless_path, tmp_path, "pn84f", ("a", "b"), hosts=("c",)) as (made, hosts):
        a, b = made
        c = hosts[0]
        pair(a, b)
        b_id = b.ok("get_nearby_device_id")
        add_addresses(c.ns, ATTACKERS)
        outbox = tmp_path / "outbox"
        outbox.mkdir()
        files = []
        for i in range(16):
            f = outbox / f"during-{i}.bin"
            random_file(f, (2 << 20) + i)
            files.append(f)
        after = outbox / "after.bin"
        random_file(after, 3 << 20)
        downloads = Path(b.ok("get_download_dir"))

        flood = subprocess.Popen(
            ["ip", "netns", "exec", c.ns, "python3", str(HERE / "data_plane_flood.py"), b.addr, "53317", str(SECONDS),
             ",".join(ATTACKERS[:4]), ",".join(ATTACKERS)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The slow bodies hold what slots they can and fall past the
            # shed delay; the churn keeps renewing its own.
            time.sleep(6)
            began = time.monotonic()
            sent = []
            # Sends one after another for as long as the flood lasts.
            for f in files:
                if sent and time.monotonic() - began > SECONDS - 14:
                    break
                sent.append(send_and_finish(a, b, b_id, [f], timeout=60))
            assert flood.poll() is None, "the flood ended before the sends made during it"
            out, err = flood.communicate(timeout=SECONDS + 60)
        finally:
            if flood.poll() is None:
                flood.kill()
                flood.wait()
        counts = json.loads(out.splitlines()[-1])
        # The flood did what it set out to: bodies held, connections renewed
        # (or refused once its network held its share) all along.
        assert counts["slow_opened"] >= 4 and counts["churn_opened"] + counts["refused"] > 8 * 4, (counts, err)
        print("flood", counts, "sends during it", len(sent))
        for f in files[: len(sent)]:
            assert digest(downloads / f.name) == digest(f), f.name
        # And after it, the next send goes as any other.
        send_and_finish(a, b, b_id, [after], timeout=60)
        assert digest(downloads / after.name) == digest(after)

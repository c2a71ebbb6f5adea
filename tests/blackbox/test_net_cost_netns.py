"""The network-cost provider follows the links of its namespace: a link
taken down turns the cost to unknown (2) within a second, waking a watch
observer, and back up turns it to unmetered (1)."""

import os
import time

from netns import NsRun, segment_fixture, sh

PNCTL = os.environ.get("PNCTL", "pnctl")

segment = segment_fixture("pncost")


def test_a_link_going_down_and_up_changes_the_cost_within_a_second(segment):
    segment.up({"a": "10.78.0.1"})
    ns = segment.ns("a")
    run = NsRun(PNCTL, ns, ["net-cost-watch"], {}, stdin=True, stamp=True)
    try:
        assert run.wait_for(lambda e: e["event"] == "cost" and e["cost"] == 1, timeout=20)
        for state, cost in (("down", 2), ("up", 1), ("down", 2)):
            at = time.monotonic()
            sh("ip", "netns", "exec", ns, "ip", "link", "set", "pnlan0", state)
            ev = run.wait_for(lambda e: e["event"] == "cost", timeout=5)
            assert ev and ev["cost"] == cost, (state, ev)
            assert ev["at"] - at < 1.0
    finally:
        run.kill()

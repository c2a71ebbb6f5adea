"""The network-cost provider follows the links of its namespace: a link
taken down turns the cost to unknown (2) within a second, waking a watch
observer, and back up turns it to unmetered (1)."""

import os
import time

from headless import Headless, headless_env, headless_path  # noqa: F401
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


def test_the_headless_host_sets_what_the_provider_answers(segment, headless_path, headless_env):
    """The input line stands in for the platform: each byte reads as its
    cost, and one outside the four costs (255 above all) as unknown."""
    segment.up({"a": "10.78.0.2"})
    host = Headless(headless_path, headless_env, prefix=("ip", "netns", "exec", segment.ns("a")))
    try:
        assert host.call("new_core", {"downloadDir": None})["ok"] is True
        for reading, cost in ((3, 3), (255, 2), (0, 0), (3, 3), (7, 2), (1, 1)):
            host.next_id += 1
            host.send({"id": host.next_id, "op": "net_cost", "reading": reading})
            assert host.reply(host.next_id, timeout=10)["value"] == {"cost": cost}, reading
        host.send({"id": 99, "op": "net_cost", "reading": 256})
        line = host.take(timeout=10)
        assert line["type"] == "host-error" and "0 to 255" in line["message"], line
    finally:
        host.proc.kill()
        host.proc.wait()

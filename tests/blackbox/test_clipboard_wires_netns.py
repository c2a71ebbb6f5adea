"""The clipboard wire's front door, through the page's commands on a
pn-headless instance in a network namespace with its receiver running and
clipboard sharing on: a hostile host opens clipboard wires from four
addresses of a /24 of its own at once, its whole share of sessions. A wire
that says nothing after "clipboard-hello" is closed after the 20 s wait for
its session-hello; one whose session-hello no account of this device signed
gets no session-ack and is closed at once; while they wait, another host on
the segment still has its own wires held and answered, more of them than a
share split with the hostile host would leave room for; with sharing off a
wire is closed without being read. Needs root for `ip netns`."""

import json
import subprocess
from pathlib import Path

from headless import headless_path  # noqa: F401 (fixture)
from headless_send import add_addresses, visible
from instances import ALIAS_SUBNET, SUBNET, on_segment

HERE = Path(__file__).resolve().parent
HOSTILE = [f"{ALIAS_SUBNET}.{n}" for n in (60, 61, 62, 63)]
LATE = f"{SUBNET}.64"


def run_wires(ns, dst, sources, limit):
    proc = subprocess.run(["ip", "netns", "exec", ns, "python3", str(HERE / "clipboard_wires.py"), dst, "53318",
                           ",".join(sources), str(limit)], capture_output=True, text=True, timeout=limit + 60)
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


def no_ack(row):
    return not any('"session-ack"' in line for line in row["got"])


def test_hostile_clipboard_wires_are_closed_and_answered_with_nothing(headless_path, tmp_path):  # noqa: F811
    with on_segment(headless_path, tmp_path, "pn95w", ("a",), hosts=("c",)) as (made, hosts):
        a = made[0]
        c = hosts[0]
        assert a.ok("clipboard_set_enabled", {"enabled": True}) is None
        assert a.ok("clipboard_is_enabled") is True
        visible(a)
        add_addresses(c.ns, HOSTILE + [LATE])

        hostile = subprocess.Popen(["ip", "netns", "exec", c.ns, "python3", str(HERE / "clipboard_wires.py"), a.addr,
                                    "53318", ",".join(HOSTILE), "35"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        try:
            # While the quiet wires wait, another host is still served: five
            # quiet wires and a forged one of its own.
            late = run_wires(c.ns, a.addr, [f"{LATE}:quiet"] * 4 + [LATE], 10)
            out, err = hostile.communicate(timeout=120)
        finally:
            if hostile.poll() is None:
                hostile.kill()
                hostile.wait()
        rows = [json.loads(line) for line in out.splitlines()]
        assert len(rows) == 2 * len(HOSTILE), err
        for row in rows + late:
            assert no_ack(row), row
        for row in rows:
            assert row["closed_after"] is not None, row
        for row in [r for r in rows if r["kind"] == "quiet"]:
            assert 19 <= row["closed_after"] <= 30, row
        for row in [r for r in rows + late if r["kind"] == "forged"]:
            assert row["closed_after"] < 5, row
        assert [r for r in late if r["kind"] == "forged"], late
        # Its quiet wires were let in, not refused: each was still open at the end.
        assert [r["closed_after"] for r in late if r["kind"] == "quiet"] == [None] * 5, late

        # Sharing off: a wire is closed without its hello being read.
        assert a.ok("clipboard_set_enabled", {"enabled": False}) is None
        off = run_wires(c.ns, a.addr, [LATE], 10)
        assert len(off) == 2
        for row in off:
            assert no_ack(row) and row["closed_after"] is not None and row["closed_after"] < 5, row
        # The switch was stored.
        assert json.loads((a.home / "data" / "pellun" / "clipboard_prefs.json").read_text()) == {"enabled": False}

"""The mailbox benchmark (bench/mailbox) in its smoke form: a 3 MiB file up
and down through the pn-headless under test, and plainly up and down the
same server beside it. It must print its table and goal lines, write its
JSON and save the file as sent. Needs root for `ip netns`."""

import json
import os
import subprocess
import sys
from pathlib import Path

from netns import namespaces_permitted

BENCH = Path(__file__).resolve().parents[2] / "bench" / "mailbox"


def test_the_smoke_run_prints_the_table_writes_the_json_and_saves_the_file(tmp_path):
    namespaces_permitted("pnbm")
    out = tmp_path / "mailbox.json"
    run = subprocess.run([sys.executable, str(BENCH), "--headless", os.environ["PN_HEADLESS"], "--mib", "3", "--runs", "2",
                          "--work-dir", str(tmp_path / "work"), "--out", str(out)],
                         capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert run.returncode == 0, (run.stdout[-3000:], run.stderr[-3000:])
    for row in ("up ", "down ", "saved file matches the source", "goal: each side's peak RSS under 64 MiB: ",
                "goal: each direction within 1.3x of the plain baseline: "):
        assert row in run.stdout, run.stdout
    result = json.loads(out.read_text())
    assert result["bytes"] == 3 * 1024 * 1024 and result["verified"] is True
    assert result["up_s"] > 0 and result["down_s"] > 0
    # The baseline: the same bytes in the envelope's requests (12 of 256 KiB and 20 bytes).
    assert (result["plain"]["requests"], result["plain"]["block_bytes"]) == (12, 262164), result["plain"]
    assert result["plain"]["up_s"] > 0 and result["plain"]["down_s"] > 0
    assert set(result["ratio"]) == {"up", "down"} and len(result["runs"]) == 2
    assert all(v > 1 for v in result["peak_rss_mib"].values()), result
    # The work dir goes unless kept.
    assert not (tmp_path / "work").exists()

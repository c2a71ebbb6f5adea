"""The WebRTC benchmark (bench/webrtc) in its smoke form: 3 MiB, both cases
(direct on the segment's host candidates, relay-only through coturn),
against the pn-headless under test. It must print its table, check the
saved file against the source and write its JSON with each side's figures.
The rate goal is not judged here (a sanitizer build). Needs root for
`ip netns` and coturn's turnserver."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from netns import namespaces_permitted

BENCH = Path(__file__).resolve().parents[2] / "bench" / "webrtc"


def test_the_smoke_run_moves_the_file_both_ways_and_writes_its_figures(tmp_path):
    namespaces_permitted("pnbw")
    if not shutil.which("turnserver"):
        pytest.skip("coturn's turnserver is not installed")
    out, work = tmp_path / "webrtc.json", tmp_path / "work"
    run = subprocess.run([sys.executable, str(BENCH), "--headless", os.environ["PN_HEADLESS"], "--mib", "3",
                          "--cases", "direct,relay", "--timeout", "300", "--work-dir", str(work), "--keep",
                          "--out", str(out)],
                         capture_output=True, text=True, timeout=840, env=dict(os.environ))
    if run.returncode != 0:
        # The bench's own lines, without the instances' log lines.
        own = [line for line in run.stderr.splitlines() if not line.startswith("[pellun")]
        print("\n".join(own[-60:]))
    assert run.returncode == 0, run.stdout[-3000:]
    assert "saved file matches the source" in run.stdout, run.stdout
    assert "goal: at least 80 % of the bare pair's rate" in run.stdout, run.stdout
    rows = [line.split() for line in run.stdout.splitlines()]
    assert {(r[0], r[1]) for r in rows if len(r) > 2 and r[1] in ("pellun", "bare_pair")} == {
        (c, s) for c in ("direct", "relay") for s in ("pellun", "bare_pair")}, run.stdout

    result = json.loads(out.read_text())
    assert result["bytes"] == 3 * 1024 * 1024 and result["message_bytes"] == 61440
    assert result["verified"] is True
    assert set(result["cases"]) == {"direct", "relay"}
    for case, c in result["cases"].items():
        assert c["pellun"]["verified"] is True, case
        for side in ("pellun", "bare_pair"):
            assert c[side]["seconds"] > 0 and c[side]["mib_s"] > 0, (case, side, c[side])
        # Both of our sides were sampled while they ran.
        assert all(c["pellun"]["peak_rss_mib"][s] for s in ("sender", "receiver")), (case, c["pellun"])
        assert c["share"] == pytest.approx(c["pellun"]["mib_s"] / c["bare_pair"]["mib_s"])

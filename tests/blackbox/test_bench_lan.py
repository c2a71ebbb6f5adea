"""The LAN benchmark (bench/lan) in its smoke form: tiny sizes, one run of
each case, against the pnctl under test. It must print its table, write its
JSON and deliver every byte as sent. Needs root for `ip netns`."""

import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

from netns import namespaces_permitted

BENCH = Path(__file__).resolve().parents[2] / "bench" / "lan"


def digests(folder):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in folder.iterdir()}


def test_the_smoke_run_prints_the_table_writes_the_json_and_delivers_the_bytes(tmp_path, pnctl_path):
    namespaces_permitted("pnbs")
    out, work = tmp_path / "lan.json", tmp_path / "work"
    run = subprocess.run([sys.executable, str(BENCH), "--pnctl", pnctl_path, "--headless", os.environ["PN_HEADLESS"],
                          "--big-mib", "2", "--small-files", "12", "--batch", "5",
                          "--runs", "1", "--speed-seconds", "1", "--work-dir", str(work), "--keep", "--out", str(out)],
                         capture_output=True, text=True, timeout=150, env=dict(os.environ))
    if run.returncode != 0:
        # The bench's own lines, without the instances' log lines.
        own = [line for line in run.stderr.splitlines() if not line.startswith("[pellun]")]
        print("\n".join(own[-60:]))
    assert run.returncode == 0, run.stdout[-3000:]

    for row in ("1 one file of 2 MiB", "2 12 files of 4-64 KiB (3 sessions)", "3 raw TLS pipe", "3 openssl dgst -sha256",
                "4 chacha20-poly1305, 1 core", "4 sha256, 1 core", "5 pnctl describe-file of 2 MiB", "case 2 MB/s is",
                "2 disk floor of case 2 (fsync each)", "of the disk floor's",
                "1 one file of 2 MiB: open ", "6 12 files, pn-headless, page's commands: open "):
        assert row in run.stdout, run.stdout
    for goal in ("case 1's transfer phase at least 2.5x the raw TLS pipe", "describe within 1.2x of openssl dgst",
                 "case 1 at most 3.0 CPU-seconds per GiB", "case 2 at 1000 files/s or more",
                 "case 6 at 1000 files/s or more"):
        assert f"goal: {goal}" in run.stdout, run.stdout

    result = json.loads(out.read_text())
    cases = result["cases"]
    assert set(cases) == {"1_one_file", "1_fsync_floor", "2_small_files", "2_fsync_floor", "3_raw_tls", "3_sha256", "4_chacha20-poly1305",
                          "4_sha256", "5_describe", "6_page_small_files"}
    assert cases["1_fsync_floor"]["seconds_median"] > 0
    assert "case 1 transfer takes" in run.stdout, run.stdout
    one, small = cases["1_one_file"], cases["2_small_files"]
    assert one["bytes"] == 2 * 1024 * 1024 and one["files"] == 1
    assert small["files"] == 12 and 12 * 4096 <= small["bytes"] <= 12 * 65536
    assert small["runs"][0]["sessions"] == 3
    # Each side's context switches come from wait4, over all its threads and sessions.
    assert all(small["runs"][0][side]["switches"] > 0 for side in ("sender", "receiver")), small["runs"][0]
    assert "2 12 files of 4-64 KiB (3 sessions): per file A/B CPU ms " in run.stdout, run.stdout
    for case in (one, small, cases["3_raw_tls"]):
        (r,) = case["runs"]
        assert r["verified"] and r["seconds"] > 0
        for side in ("sender", "receiver"):
            assert r[side]["cpu_s"] > 0 and r[side]["peak_rss_mib"] > 1, (side, r)
        # A tiny case on a loaded machine can round to 0.0 MB/s.
        assert case["mb_s_median"] >= 0 and case["ratio_to_raw_tls"] is not None
    assert one["transfer_s_median"] > 0 and one["setup_s_median"] > 0
    # The send's phases, one after another from its start.
    (r1,) = one["runs"]
    assert all(r1[k] is not None and r1[k] >= 0 for k in ("describe_s", "open_s", "transfer_s", "close_s")), r1
    assert abs(r1["describe_s"] + r1["open_s"] - r1["setup_s"]) < 0.01, r1
    assert "1 one file of 2 MiB: open " in run.stdout and "describe " in run.stdout, run.stdout
    assert one["cpu_s_per_gib"]["sender"] > 0 and one["cpu_s_per_gib"]["receiver"] > 0
    assert cases["5_describe"]["runs"][0]["verified"]
    assert cases["4_sha256"]["mb_s"] > 0 and len(result["goals"]) == 7
    # The page-driven case: one session of all twelve, picked, opened and sent.
    (page,) = cases["6_page_small_files"]["runs"]
    assert page["files"] == 12 and page["verified"] and 0 < page["pick_s"] <= page["setup_s"] < page["seconds"]
    assert page["sender"]["cpu_s"] > 0 and page["receiver"]["peak_rss_mib"] > 1

    # Checked here too, from what the benchmark left: every received file is its source.
    assert digests(work / "dl-case1") == {"big.bin": hashlib.sha256((work / "src" / "big.bin").read_bytes()).hexdigest()}
    assert digests(work / "dl-case2") == digests(work / "src" / "small")

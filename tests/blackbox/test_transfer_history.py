"""transfer_history.json as scripted receives leave it: every status form,
nulls present, compared byte for byte with the golden file (the run's
directory written as <dir>)."""

import json
import os

GOLDEN = os.path.join(os.path.dirname(__file__), "data", "transfer_history_golden.json")


def test_history_file_matches_the_golden_file(pnctl, tmp_path):
    out = pnctl("recv-history-demo", str(tmp_path))
    text = (tmp_path / "transfer_history.json").read_text().replace(str(tmp_path), "<dir>")
    with open(GOLDEN) as f:
        golden = f.read().rstrip("\n")
    assert text == golden
    doc = json.loads(text)
    statuses = [r["status"] for r in doc["records"]]
    assert statuses == [
        "completed",
        "failed",
        {"cancelled": {"by": "peer"}},
        {"cancelled": {"by": "local"}},
        "failed",
        {"declined": {"by": "peer"}},
        {"declined": {"by": "local"}},
    ]
    # The file already in the download directory survived; the received one got the next name.
    assert (tmp_path / "downloads" / "photo.jpg").read_text() == "mine"
    assert (tmp_path / "downloads" / "photo (2).jpg").read_text() == "jpeg!"
    events = [json.loads(line) for line in out.stdout.decode().splitlines()]
    failed = [e for e in events if e["event"] == "failed"]
    assert [e["reason"] for e in failed] == ["could-not-write-download", 'unsafe-file-name: ".."']

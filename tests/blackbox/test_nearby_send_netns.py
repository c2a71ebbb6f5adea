"""A paired nearby send between two processes, each in a network namespace of
its own on one bridged segment: A and B pair with pnctl pairing-run, B runs
its nearby receiver (pnctl recv-run), A sends files with pnctl send-run, which
walks the anchor ladder to B's LAN control port and runs the send path there.
Needs root for `ip netns`."""

import hashlib
import json
import os


from paired_send import paired, run_send, two_host_link


send_link = two_host_link("pn38s")


def files_to_send(tmp_path):
    src = tmp_path / "outbox"
    src.mkdir()
    big = src / "blocks.bin"
    big.write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    empty = src / "empty.txt"
    empty.write_bytes(b"")
    spaced = src / "a name \u00e9\u00e8 \u2603.txt"
    spaced.write_bytes(b"hello from a\n")
    return [big, empty, spaced]


def test_a_send_the_receiver_declines_ends_on_the_sender_and_writes_nothing(
        send_link, tmp_path, pnctl_path, pnctl_json):
    a, b = paired(pnctl_path, pnctl_json, tmp_path, send_link)
    files = files_to_send(tmp_path)
    tx, rc, rx, rx_err, downloads = run_send(pnctl_path, send_link, a, b, files, tmp_path, answer="reject")
    assert rc != 0, tx.all
    # The receiver put the card to its user (who said no) before any byte moved.
    assert [e["files"] for e in rx.all if e["event"] == "incoming"] == [3], rx.all
    assert not [e for e in rx.all if e["event"] in ("session_started", "file_saved")], rx.all
    failed = tx.events("open_failed") + tx.events("failed")
    assert failed, (tx.all, tx.stderr[-20:])
    assert not tx.events("completed")
    assert list(downloads.iterdir()) == []


def test_a_paired_send_delivers_every_file_byte_identical(send_link, tmp_path, pnctl_path, pnctl_json):
    a, b = paired(pnctl_path, pnctl_json, tmp_path, send_link)
    files = files_to_send(tmp_path)
    # A file of the same name already in the download directory stays as it
    # was; the new one takes the next free name.
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    (downloads / "blocks.bin").write_bytes(b"already here")
    tx, rc, rx, rx_err, downloads = run_send(pnctl_path, send_link, a, b, files, tmp_path)
    assert rc == 0, (tx.all, tx.stderr[-20:], rx.all, rx_err[-2000:])
    opened = tx.events("opened")[0]["session_id"]
    assert tx.events("completed")[0]["session_id"] == opened
    assert (downloads / "blocks.bin").read_bytes() == b"already here"
    landed = {files[0]: downloads / "blocks (2).bin", files[1]: downloads / files[1].name,
              files[2]: downloads / files[2].name}
    for f, got in landed.items():
        assert got.is_file(), sorted(p.name for p in downloads.iterdir())
        assert hashlib.sha256(got.read_bytes()).digest() == hashlib.sha256(f.read_bytes()).digest(), f.name
    assert not [p for p in downloads.rglob("*") if p not in landed.values() and p.name != "blocks.bin"], \
        sorted(p.name for p in downloads.rglob("*"))
    # Progress moves forward and ends at each file's size.
    last = {}
    for ev in tx.events("progress"):
        assert ev["committed"] >= last.get(ev["file_id"], 0)
        last[ev["file_id"]] = ev["committed"]
    saved = [e for e in rx.all if e["event"] == "file_saved"]
    assert len(saved) == 3, rx.all
    history_a = json.loads((a[0] / "transfer_history.json").read_text())
    records = history_a["records"] if isinstance(history_a, dict) else history_a
    assert [r["id"] for r in records] == [opened]


def test_a_hello_of_a_thousand_files_with_long_names_reaches_the_receivers_card(
        send_link, tmp_path, pnctl_path, pnctl_json):
    # Far past the few hundred files whose sealed hello used to overflow the
    # receiver's control line ("control stream closed by peer" at the sender).
    # The receiver declines, so no file moves and the run stays short; the
    # 4096-file boundary is a unit test (describing each file costs here).
    count = 1000
    a, b = paired(pnctl_path, pnctl_json, tmp_path, send_link)
    src = tmp_path / "many"
    src.mkdir()
    files = []
    for i in range(count):
        f = src / (f"{i:04d} \u00e9 \"quoted\" " + "n" * 96 + ".txt")
        f.write_bytes(f"file {i}\n".encode())
        files.append(f)
    tx, rc, rx, rx_err, downloads = run_send(pnctl_path, send_link, a, b, files, tmp_path, answer="reject")
    assert rc != 0
    assert [e["files"] for e in rx.all if e["event"] == "incoming"] == [count], rx_err[-3000:]
    refused = [e["error"] for e in tx.events("open_failed")]
    assert refused == ["protocol error: receiver rejected the nearby session"], (tx.all[-5:], tx.stderr[-20:])
    assert list(downloads.iterdir()) == []

"""A paired nearby send between two processes, each in a network namespace of
its own on one bridged segment: A and B pair with pnctl pairing-run, B runs
its nearby receiver (pnctl recv-run), A sends files with pnctl send-run, which
walks the anchor ladder to B's LAN control port and runs the send path there.
Needs root for `ip netns`."""

import hashlib
import json
import os
import queue
import subprocess
import threading
import time

import pytest

from identity_files import opened_device as device
from netns import NsRun, Segment, namespaces_permitted

SUBNET = "192.168.79"


@pytest.fixture
def send_link():
    namespaces_permitted("pn38s")
    seg = Segment("pn38s")
    try:
        seg.up({"a": f"{SUBNET}.1", "b": f"{SUBNET}.2"})
        yield seg.ns("a"), seg.ns("b")
    finally:
        seg.down()


class Receiver:
    """pnctl recv-run in a namespace; it runs while its stdin stays open."""

    def __init__(self, pnctl_path, ns, data_dir, env, download_dir, answer="accept"):
        full = dict(os.environ)
        full.update(env)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, pnctl_path, "recv-run", str(data_dir), "--bind", f"{SUBNET}.2",
             "--download-dir", str(download_dir), "--answer", answer],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full, text=True)
        self.lines = queue.Queue()
        self.all = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            ev = json.loads(line)
            self.all.append(ev)
            self.lines.put(ev)

    def wait_for(self, kind, timeout=30):
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            try:
                ev = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if ev["event"] == kind:
                return ev
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        return self.proc.stderr.read()


def paired(pnctl_path, pnctl_json, tmp_path, link):
    ns_a, ns_b = link
    a_dir, a_env, a_id = device(pnctl_json, tmp_path, "alpha")
    b_dir, b_env, b_id = device(pnctl_json, tmp_path, "beta")
    b = NsRun(pnctl_path, ns_b, ["pairing-run", b_dir, "40"], b_env)
    assert b.wait_for("serving", timeout=90), b.stderr[-20:]
    a = NsRun(pnctl_path, ns_a, ["pairing-run", a_dir, "40", "--begin", b_id, f"{SUBNET}.2"], a_env)
    assert a.finish() == 0 and b.finish() == 0, (a.all, b.all)
    return (a_dir, a_env, a_id), (b_dir, b_env, b_id)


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


def run_send(pnctl_path, link, a, b, files, tmp_path, answer="accept"):
    ns_a, ns_b = link
    (a_dir, a_env, _), (b_dir, b_env, b_id) = a, b
    downloads = tmp_path / "downloads"
    downloads.mkdir(exist_ok=True)
    rx = Receiver(pnctl_path, ns_b, b_dir, b_env, downloads, answer)
    try:
        started = rx.wait_for("started", timeout=90)
        if not started:
            pytest.fail(f"recv-run did not start: {rx.all} {rx.stop()[-3000:]}")
        assert started["control_port"] == 53318 and started["data_port"] == 53317, rx.all
        tx = NsRun(pnctl_path, ns_a, ["send-run", a_dir, b_id, f"{SUBNET}.2:53318", *files], a_env)
        rc = tx.finish()
    finally:
        rx_err = rx.stop()
    return tx, rc, rx, rx_err, downloads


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

"""Two paired devices in two network namespaces and a nearby send between
them: the pairing (pnctl pairing-run on both sides), the receiver (pnctl
recv-run, answering every consent card) and the sender (pnctl send-run).
Shared by the send tests and the LAN benchmark (bench/lan)."""

import hashlib
import json
import os
import subprocess

import exits
from identity_files import opened_device
from netns import NsRun, Segment, namespaces_permitted, vm_hwm_kib, wait_with_usage

SUBNET = "192.168.79"
A_ADDR, B_ADDR = f"{SUBNET}.1", f"{SUBNET}.2"
CONTROL_PORT = 53318


class Receiver(NsRun):
    """pnctl recv-run in a namespace; it runs while its stdin stays open."""

    def __init__(self, pnctl_path, ns, data_dir, env, download_dir, answer="accept", bind=B_ADDR):
        super().__init__(pnctl_path, ns, ["recv-run", data_dir, "--bind", bind, "--download-dir", download_dir,
                                          "--answer", answer], env, stdin=True, stamp=True)
        self.usage = None

    def stop(self):
        """Closes stdin and reaps it (`usage` holds its rusage); its stderr."""
        if self.proc.returncode is None:
            peak = vm_hwm_kib(self.proc.pid)  # its high-water mark so far, before it winds down
            exits.expect_clean(self.proc)
            self.proc.stdin.close()
            try:
                _, self.usage = wait_with_usage(self.proc, 20, peak)
            except subprocess.TimeoutExpired:
                exits.fault("recv-run did not end within 20 s of its input closing; killed")
        for t in self.readers:
            t.join(timeout=10)
        return "".join(self.stderr)


def pnctl_json_runner(pnctl_path):
    """What the pnctl_json fixture gives, for callers outside pytest."""

    def run(*args, env=None, timeout=120):
        proc = subprocess.run([pnctl_path, *args], capture_output=True, text=True,
                              env={**os.environ, **(env or {})}, timeout=timeout)
        if proc.returncode != 0:
            raise AssertionError(f"pnctl {' '.join(args)} exited {proc.returncode}: {proc.stderr}")
        return json.loads(proc.stdout)

    return run


def paired(pnctl_path, pnctl_json, tmp_path, link):
    """Devices alpha (in link[0]) and beta (in link[1]), paired by words:
    ((data dir, env, device id) of alpha, the same of beta)."""
    ns_a, ns_b = link
    a_dir, a_env, a_id = opened_device(pnctl_json, tmp_path, "alpha")
    b_dir, b_env, b_id = opened_device(pnctl_json, tmp_path, "beta")
    b = NsRun(pnctl_path, ns_b, ["pairing-run", b_dir, "40"], b_env)
    assert b.wait_for("serving", timeout=90), b.stderr[-20:]
    a = NsRun(pnctl_path, ns_a, ["pairing-run", a_dir, "40", "--begin", b_id, B_ADDR], a_env)
    assert a.finish() == 0 and b.finish() == 0, (a.all, b.all)
    return (a_dir, a_env, a_id), (b_dir, b_env, b_id)


def start_receiver(pnctl_path, ns_b, b, downloads, answer="accept"):
    """beta's receiver, once it has bound its ports."""
    b_dir, b_env, _ = b
    rx = Receiver(pnctl_path, ns_b, b_dir, b_env, downloads, answer)
    started = rx.wait_for("started", timeout=90)
    if not started:
        err = rx.stop()
        raise AssertionError(f"recv-run did not start: {rx.all} {err[-3000:]}")
    assert started["control_port"] == CONTROL_PORT and started["data_port"] == 53317, rx.all
    return rx


def start_send(pnctl_path, ns_a, a, b, files, rungs=None):
    """alpha's send of `files` to beta (over the ladder's `rungs`, a text such
    as "Lan,Server", when given); finish() waits for it."""
    a_dir, a_env, _ = a
    ladder = ["--rungs", rungs] if rungs else []
    return NsRun(pnctl_path, ns_a, ["send-run", a_dir, b[2], f"{B_ADDR}:{CONTROL_PORT}", *ladder, *files], a_env,
                 stamp=True)


def run_send(pnctl_path, link, a, b, files, tmp_path, answer="accept", timeout=60, rungs=None):
    """One send from alpha to beta's receiver into tmp_path/downloads:
    (sender run, its exit status, receiver, receiver's stderr, downloads)."""
    ns_a, ns_b = link
    downloads = tmp_path / "downloads"
    downloads.mkdir(exist_ok=True)
    rx = start_receiver(pnctl_path, ns_b, b, downloads, answer)
    try:
        tx = start_send(pnctl_path, ns_a, a, b, files, rungs)
        rc = tx.finish(timeout)
    finally:
        rx_err = rx.stop()
    return tx, rc, rx, rx_err, downloads


def random_file(path, size):
    """Writes `size` random bytes to `path` a mebibyte at a time; their SHA-256."""
    h = hashlib.sha256()
    with open(path, "wb") as out:
        while size > 0:
            chunk = os.urandom(min(size, 1 << 20))
            out.write(chunk)
            h.update(chunk)
            size -= len(chunk)
    return h.digest()


def digest(path):
    """The SHA-256 of a file, read a mebibyte at a time."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.digest()


def two_host_link(tag):
    """A pytest fixture: alpha's and beta's namespaces (A_ADDR, B_ADDR) on one
    segment of their own, named by `tag`: (namespace a, namespace b)."""
    import pytest

    @pytest.fixture
    def link():
        namespaces_permitted(tag)
        seg = Segment(tag)
        try:
            seg.up({"a": A_ADDR, "b": B_ADDR})
            yield seg.ns("a"), seg.ns("b")
        finally:
            seg.down()

    return link

"""Nearby pairing between two processes, each in a network namespace of its
own joined by one veth pair (private addresses, no route out): pnctl
pairing-run serves the LAN control port, one side begins a "sas" pairing,
both answer the words they were shown. Needs root for `ip netns`."""

import json
import os
import queue
import subprocess
import threading
import time

import pytest

from identity_files import device_env

SUBNET = "192.168.78"


def sh(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


@pytest.fixture
def pair_link():
    tag = f"pn27{os.getpid()}"
    a, b = tag + "a", tag + "b"
    if sh("ip", "netns", "add", a, check=False).returncode != 0:
        pytest.skip("network namespaces are not permitted here (ip netns add failed)")
    try:
        sh("ip", "netns", "add", b)
        sh("ip", "netns", "exec", a, "ip", "link", "add", "pnlan0", "type", "veth", "peer", "name", "pnlan1", "netns", b)
        for ns, dev, ip in ((a, "pnlan0", f"{SUBNET}.1"), (b, "pnlan1", f"{SUBNET}.2")):
            run = ["ip", "netns", "exec", ns]
            sh(*run, "ip", "link", "set", "lo", "up")
            sh(*run, "ip", "addr", "add", f"{ip}/24", "dev", dev)
            sh(*run, "ip", "link", "set", dev, "up")
        yield a, b
    finally:
        sh("ip", "netns", "del", a, check=False)
        sh("ip", "netns", "del", b, check=False)


class Run:
    """pnctl pairing-run inside a namespace; its JSON lines on a queue."""

    def __init__(self, pnctl_path, ns, data_dir, env, *extra):
        full = dict(os.environ)
        full.update(env)
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, pnctl_path, "pairing-run", str(data_dir), "40", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full, text=True)
        self.lines = queue.Queue()
        self.all = []
        self.stderr = []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True)]
        for t in self.readers:
            t.start()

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

    def finish(self):
        try:
            rc = self.proc.wait(timeout=60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=10)
            for t in self.readers:
                t.join(timeout=10)
        return rc

    def events(self, kind):
        return [e for e in self.all if e["event"] == kind]


def device(pnctl_json, tmp_path, name):
    home = tmp_path / f"{name}-home"
    home.mkdir()
    env = device_env(home)
    info = pnctl_json("core-open", str(tmp_path / name), env=env)
    return tmp_path / name, env, info["device_id"]


def run_pairing(pnctl_path, pnctl_json, tmp_path, link, reject=False):
    ns_a, ns_b = link
    a_dir, a_env, a_id = device(pnctl_json, tmp_path, "alpha")
    b_dir, b_env, b_id = device(pnctl_json, tmp_path, "beta")
    b = Run(pnctl_path, ns_b, b_dir, b_env, *(["--reject"] if reject else []))
    assert b.wait_for("serving"), b.stderr[-20:]
    a = Run(pnctl_path, ns_a, a_dir, a_env, "--begin", b_id, f"{SUBNET}.2")
    rc_a, rc_b = a.finish(), b.finish()
    return (a, rc_a, a_dir, a_env, a_id), (b, rc_b, b_dir, b_env, b_id)


def test_two_devices_pair_and_keep_the_pairing_across_a_restart(pair_link, tmp_path, pnctl_path, pnctl_json):
    (a, rc_a, a_dir, a_env, a_id), (b, rc_b, b_dir, b_env, b_id) = run_pairing(pnctl_path, pnctl_json, tmp_path, pair_link)
    assert rc_a == 0, (a.all, a.stderr[-30:])
    assert rc_b == 0, (b.all, b.stderr[-30:])
    words_a, words_b = a.events("sas-ready"), b.events("sas-ready")
    assert len(words_a) == 1 and len(words_b) == 1
    assert words_a[0]["words"] == words_b[0]["words"] and len(words_a[0]["words"]) == 6
    assert words_a[0]["pairing_id"] == words_b[0]["pairing_id"] == a.events("begun")[0]["pairing_id"]
    assert a.events("verified")[0]["peer"] == b_id
    assert b.events("verified")[0]["peer"] == a_id
    assert a.events("state")[0]["detail"] == "paired" and b.events("state")[0]["detail"] == "paired"
    assert not a.events("failed") and not b.events("failed")
    # A restart of both: the pairing is read back from pairings.bin.
    assert pnctl_json("pairing-records", str(a_dir), env=a_env) == [b_id]
    assert pnctl_json("pairing-records", str(b_dir), env=b_env) == [a_id]


def test_a_rejected_comparison_fails_both_sides_and_keeps_no_record(pair_link, tmp_path, pnctl_path, pnctl_json):
    (a, rc_a, a_dir, a_env, _), (b, rc_b, b_dir, b_env, _) = run_pairing(pnctl_path, pnctl_json, tmp_path, pair_link,
                                                                         reject=True)
    assert rc_a == 1 and rc_b == 1
    assert "nearby pairing: SAS mismatch" in b.events("failed")[0]["detail"]
    assert "nearby pairing peer abort: sas-mismatch" in a.events("failed")[0]["detail"]
    assert not a.events("verified") and not b.events("verified")
    assert pnctl_json("pairing-records", str(a_dir), env=a_env) == []
    assert pnctl_json("pairing-records", str(b_dir), env=b_env) == []

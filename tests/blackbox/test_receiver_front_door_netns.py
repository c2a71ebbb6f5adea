"""The receiver's front doors against one hostile host, in network
namespaces: slow-header connections on the data plane and silent ones on
the control port do not keep a paired sender out nor grow the receiver's
memory (a release build's stays under 64 MiB), and stop_receiver / start_receiver through the page's commands
close and open both ports. Needs root for `ip netns`."""

import json
import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

from headless import headless_path  # noqa: F401 (fixture)
from instances import on_segment
from netns import Segment, namespaces_permitted, vm_hwm_kib
from paired_send import A_ADDR, B_ADDR, SUBNET, digest, paired, random_file, start_receiver, start_send

C_ADDR = f"{SUBNET}.3"
HERE = Path(__file__).resolve().parent
PROBE = """
import json, socket, sys
out = {}
for port in (53317, 53318):
    s = socket.socket()
    s.settimeout(3)
    try:
        s.connect((sys.argv[1], port))
        out[port] = True
    except OSError:
        out[port] = False
    s.close()
print(json.dumps(out))
"""


def ports_accept(ns, addr):
    out = subprocess.run(["ip", "netns", "exec", ns, "python3", "-c", PROBE, addr], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    return {int(k): v for k, v in json.loads(out).items()}


def test_stop_and_start_close_and_open_both_ports(headless_path, tmp_path):  # noqa: F811
    with on_segment(headless_path, tmp_path, "pn45r", ("a",), hosts=("x",)) as (made, hosts):
        a, x = made[0], hosts[0]
        for _ in range(2):
            assert a.ok("start_receiver") is None
            assert ports_accept(x.ns, a.addr) == {53317: True, 53318: True}
            assert a.ok("stop_receiver") is None
            assert ports_accept(x.ns, a.addr) == {53317: False, 53318: False}


@pytest.fixture
def three_link():
    namespaces_permitted("pn45f")
    seg = Segment("pn45f")
    try:
        seg.up({"a": A_ADDR, "b": B_ADDR, "c": C_ADDR})
        yield seg.ns("a"), seg.ns("b"), seg.ns("c")
    finally:
        seg.down()


def is_release(pnctl):
    """Whether a pnctl comes from a release build without sanitizers."""
    cache = Path(pnctl).resolve().parent.parent / "CMakeCache.txt"
    if not cache.is_file():
        return False
    values = dict(line.split("=", 1) for line in cache.read_text().splitlines() if "=" in line and not line.startswith(("#", "//")))
    return values.get("CMAKE_BUILD_TYPE:STRING") == "Release" and values.get("PN_SANITIZE:BOOL") == "OFF"


def release_receiver(pnctl_path):
    """The release pnctl the memory test runs as the receiver, to hold it to
    its absolute bound (a sanitized one sits near that bound before any
    flood): PN_RELEASE_PNCTL when set, else PNCTL when it is one; else none."""
    named = os.environ.get("PN_RELEASE_PNCTL")
    if named:
        assert is_release(named), f"PN_RELEASE_PNCTL={named} is not a release build without sanitizers"
        return named
    return pnctl_path if is_release(pnctl_path) else None


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


@pytest.mark.parametrize("flooded", [True, False] if os.environ.get("PN45_BASELINE") else [True])
def test_slow_and_silent_connections_keep_no_paired_sender_out(pnctl_path, pnctl_json, tmp_path, three_link, flooded):
    ns_a, ns_b, ns_c = three_link
    a, b = paired(pnctl_path, pnctl_json, tmp_path, (ns_a, ns_b))
    src = tmp_path / "payload.bin"
    want = random_file(src, 8 << 20)
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    # Freed blocks would sit in the sanitizer's quarantine and count as held,
    # and so would the pages of its fake stacks, one per thread, which kept
    # half the growth and more as a loaded machine's runtime started threads.
    b = (b[0], {**b[1], "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")
                + ":quarantine_size_mb=0:detect_stack_use_after_return=0"}, b[2])
    release = release_receiver(pnctl_path)
    rx = start_receiver(release or pnctl_path, ns_b, b, downloads)
    flood = None
    try:
        before = vm_rss_kib(rx.proc.pid)
        flood = None if not flooded else subprocess.Popen(["ip", "netns", "exec", ns_c, "python3", str(HERE / "front_door_flood.py"), B_ADDR,
                                  "53317", "53318", "45"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Let the flood fill every slot it can, and stall past the shed delay.
        time.sleep(8)
        peak = [0]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                rss = vm_rss_kib(rx.proc.pid)
                if rss:
                    peak[0] = max(peak[0], rss)
                stop.wait(0.2)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        tx = start_send(pnctl_path, ns_a, a, b, [str(src)])
        rc = tx.finish(120)
        stop.set()
        sampler.join(5)
        assert rc == 0, (tx.all, "".join(tx.stderr)[-3000:])
        landed = downloads / "payload.bin"
        assert landed.is_file() and digest(landed) == want
        print("RSS KiB", "release" if release else "sanitized", flooded, before, peak[0])
        # From the files described to the session opened: the sender's wait
        # for an opening slot behind the flood's waiters, if any, shows here.
        at = {e["event"]: e["at"] for e in reversed(tx.all) if "at" in e}
        print("opened after s", flooded, round(at["opened"] - at["described"], 3))
        if release:
            assert peak[0] < 64 * 1024, (before, peak[0])
        else:
            # The flood made the receiver hold nothing worth speaking of: the
            # code it ran and the transfer's blocks (which wait longer for a
            # busy disk) took 23-32 MiB, alone and under load.
            assert peak[0] - before < 48 * 1024, (before, peak[0])
        if not flood:
            return
        out, _ = flood.communicate(timeout=90)
        counts = json.loads(out.splitlines()[-1])
        assert counts["slow_opened"] > 0 and counts["silent_opened"] > 0, counts
    finally:
        if flood and flood.poll() is None:
            flood.kill()
            flood.wait()
        rx.stop()

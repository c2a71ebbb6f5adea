"""Network namespaces for the black-box tests: a segment of namespaces
joined by a bridge (private addresses, an on-link route and nothing else),
and a pnctl run inside one namespace with its JSON lines on a queue."""

import json
import os
import queue
import signal
import subprocess
import threading
import time
from typing import NamedTuple, Optional

import pytest

import exits


def sh(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


def namespaces_permitted(tag):
    """Skips the test when this machine does not let it make namespaces."""
    probe = f"{tag}{os.getpid()}p"
    if sh("ip", "netns", "add", probe, check=False).returncode != 0:
        pytest.skip("network namespaces are not permitted here (ip netns add failed)")
    sh("ip", "netns", "del", probe, check=False)


class Segment:
    """Namespaces <tag>a, <tag>b, ... joined by a bridge in <tag>h."""

    def __init__(self, tag):
        self.tag = f"{tag}{os.getpid()}"
        self.hub = self.tag + "h"
        self.names = []

    def ns(self, x):
        return self.tag + x

    def up(self, hosts):
        """`hosts`: name -> one address or a list of them (all /24)."""
        sh("ip", "netns", "add", self.hub)
        self.names.append(self.hub)
        sh("ip", "netns", "exec", self.hub, "ip", "link", "add", "pnbr0", "type", "bridge")
        sh("ip", "netns", "exec", self.hub, "ip", "link", "set", "pnbr0", "up")
        for i, (x, addrs) in enumerate(hosts.items()):
            ns = self.ns(x)
            sh("ip", "netns", "add", ns)
            self.names.append(ns)
            # Interface names that do not look like virtual ones, so the
            # address choice takes them.
            sh("ip", "netns", "exec", self.hub, "ip", "link", "add", f"pnh{i}", "type", "veth", "peer", "name",
               "pnlan0", "netns", ns)
            sh("ip", "netns", "exec", self.hub, "ip", "link", "set", f"pnh{i}", "master", "pnbr0", "up")
            run = ["ip", "netns", "exec", ns]
            sh(*run, "ip", "link", "set", "lo", "up")
            for a in [addrs] if isinstance(addrs, str) else addrs:
                sh(*run, "ip", "addr", "add", f"{a}/24", "dev", "pnlan0")
            sh(*run, "ip", "link", "set", "pnlan0", "up")
            sh(*run, "ip", "route", "add", "default", "dev", "pnlan0")  # on-link: the segment is all there is

    def down(self):
        for ns in reversed(self.names):
            sh("ip", "netns", "del", ns, check=False)


def segment_fixture(tag):
    """A pytest fixture giving a Segment that is always taken down."""

    @pytest.fixture
    def segment():
        namespaces_permitted(tag)
        seg = Segment(tag)
        try:
            yield seg
        finally:
            seg.down()

    return segment


class NsRun:
    """`pnctl <args>` (or another program that writes JSON lines) inside
    namespace `ns`; its JSON lines on a queue. With `stdin`, `say` writes
    lines to it; otherwise it inherits the test's."""

    def __init__(self, pnctl_path, ns, args, env, stdin=False, stamp=False):
        self.stamp = stamp  # each event gets "at", its arrival on the monotonic clock
        full = dict(os.environ)
        full.update(env)
        self.proc = exits.Program(["ip", "netns", "exec", ns, pnctl_path, *map(str, args)],
                                     stdin=subprocess.PIPE if stdin else None,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full, text=True)
        exits.watch(self.proc, f"{os.path.basename(str(pnctl_path))} {args[0] if args else ''}")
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
            if self.stamp:
                ev["at"] = time.monotonic()
            self.all.append(ev)
            self.lines.put(ev)

    def wait_for(self, pred, timeout=30):
        """The next event `pred` accepts (or whose "event" is `pred`, a text), or None at the timeout."""
        accept = (lambda e: e["event"] == pred) if isinstance(pred, str) else pred
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            try:
                ev = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if accept(ev):
                return ev
        return None

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def events(self, kind):
        return [e for e in self.all if e["event"] == kind]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        for t in self.readers:
            t.join(timeout=10)

    def finish(self, timeout=60):
        """Waits for the run to end by itself; its exit status. Its resource
        usage (CPU seconds, peak resident memory) is kept in `usage`."""
        try:
            rc, self.usage = wait_with_usage(self.proc, timeout)
        except subprocess.TimeoutExpired:
            for t in self.readers:
                t.join(timeout=10)
            # What it printed says where it stood when it was killed.
            raise AssertionError(f"{' '.join(map(str, self.proc.args[3:5]))} did not end within {timeout} s; "
                                 f"events {self.all[-30:]}; stderr tail {''.join(self.stderr)[-6000:]}") from None
        finally:
            for t in self.readers:
                t.join(timeout=10)
        return rc


class Usage(NamedTuple):
    """What a reaped process used: CPU seconds (user + system) and the peak
    resident memory of its own image in KiB (VmHWM, sampled while it ran;
    None when it ended before the first sample), and its context switches
    (voluntary and involuntary, all its threads)."""

    cpu_s: float
    peak_rss_kib: Optional[int]
    switches: Optional[int] = None


def vm_hwm_kib(pid):
    """The high-water mark of a live process's resident memory, in KiB."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def wait_with_usage(proc, timeout, peak_kib=None):
    """Reaps `proc` (a Popen) through wait4: (exit status, Usage). Kills it
    and raises TimeoutExpired when it has not ended within `timeout`.
    `ip netns exec` execs the command, so the usage is the command's own.
    The peak comes from VmHWM, not ru_maxrss: the kernel counts the forking
    parent's image into a child's ru_maxrss at exec."""
    got = {}
    reaper = threading.Thread(target=lambda: got.update(r=os.wait4(proc.pid, 0)), daemon=True)
    reaper.start()
    end = time.monotonic() + timeout
    while reaper.is_alive() and time.monotonic() < end:
        hwm = vm_hwm_kib(proc.pid)
        if hwm is not None:
            peak_kib = max(peak_kib or 0, hwm)
        reaper.join(0.02)
    timed_out = "r" not in got
    if timed_out:
        exits.killed(proc)
        try:
            os.kill(proc.pid, signal.SIGKILL)  # not yet reaped, so the pid is still its own
        except ProcessLookupError:
            pass  # reaped just now
        reaper.join(10)
    if "r" not in got:
        raise RuntimeError(f"process {proc.pid} did not end after SIGKILL")
    _, status, ru = got["r"]
    proc.returncode = os.waitstatus_to_exitcode(status)
    if timed_out:
        raise subprocess.TimeoutExpired(proc.args, timeout)
    return proc.returncode, Usage(ru.ru_utime + ru.ru_stime, peak_kib, ru.ru_nvcsw + ru.ru_nivcsw)

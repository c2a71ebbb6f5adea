"""Two complete instances, each a pn-headless with its own data directory,
home and key file, each in a network namespace of its own on one bridged
segment (private addresses, an on-link route and nothing else), and, for
`three_hosts`, a third namespace on that segment for a foreign program.
Driven with the page's commands only."""

import queue
import time
from contextlib import contextmanager
from typing import NamedTuple

import pytest

import exits
from headless import Headless
from identity_files import device_env
from netns import Segment, namespaces_permitted

SUBNET = "192.168.79"
# A /24 of its own on the same segment, for a hostile host's aliases: the
# program counts sources by host (/24), so aliases in the segment's own /24
# would stand for every device on it.
ALIAS_SUBNET = "10.79.9"


class Instance:
    def __init__(self, headless_path, ns, addr, home, env=None):
        """`env`: more variables for the process (a test CA's SSL_CERT_FILE)."""
        home.mkdir()
        extra = env or {}
        env = device_env(home)
        env["PN_DATA_HOME"] = str(home / "data")
        env.update(extra)
        self.ns, self.addr, self.home = ns, addr, home
        self.path, self.env = headless_path, env
        self.launch()

    def launch(self):
        """A process on this instance's home, key file and data directory."""
        self.host = Headless(self.path, self.env, prefix=("ip", "netns", "exec", self.ns))
        self.cursor = 0  # events before this index were consumed by wait_event

    def call(self, cmd, args=None, timeout=120):
        return self.host.call(cmd, args, timeout)

    def ok(self, cmd, args=None, timeout=120):
        reply = self.call(cmd, args, timeout)
        assert reply["ok"], (cmd, reply, "".join(self.host.stderr[-20:]))
        return reply["value"]

    def wait_event(self, name, pred=lambda payload: True, timeout=60):
        """The payload of the next event `name` that `pred` accepts."""
        end = time.monotonic() + timeout
        while True:
            events = self.host.events
            while self.cursor < len(events):
                ev = events[self.cursor]
                self.cursor += 1
                if ev["name"] == name and pred(ev["payload"]):
                    return ev["payload"]
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {name} within {timeout}s; stderr: " + "".join(self.host.stderr[-20:]))
            try:
                self.host.take(timeout=min(left, 1.0))
            except queue.Empty:
                pass

    def start(self):
        """The page's start-up as far as the nearby road goes."""
        assert self.ok("new_core") is None
        assert self.ok("register_nearby_listeners") is None
        assert self.ok("register_unified_listeners") is None
        assert self.ok("register_transfer_offer_listener") is None
        return self

    def kill(self):
        """Ends the process at once (SIGKILL), as a crash would: nothing is
        flushed or closed by the program itself."""
        self.host.proc.kill()
        self.host.proc.wait()
        self.keep_stderr()

    def stop(self):
        if self.host.proc.poll() is None:
            try:
                self.host.close(timeout=30)
            except Exception as e:
                exits.fault(f"pn-headless in {self.ns} did not end within 30 s of its input closing ({e!r}); killed")
                self.host.proc.kill()
                self.host.proc.wait()
        self.keep_stderr()

    def keep_stderr(self):
        """The ended process's whole stderr, appended to stderr.log in its
        home: a failed run's temp folder stays, so its every side can be read."""
        if getattr(self.host, "kept", False):
            return
        self.host.kept = True
        self.host._err_reader.join(timeout=10)
        with open(self.home / "stderr.log", "a") as f:
            f.write("".join(self.host.stderr) + "\n---- process ended ----\n")


class Host(NamedTuple):
    """A namespace on the segment with no instance in it; `addrs` are all
    of its addresses, `addr` first."""

    ns: str
    addr: str
    addrs: tuple = ()


@contextmanager
def on_segment(headless_path, tmp_path, tag, instances, hosts=(), extra_addrs=None, env=None, alias_subnet=None):
    """Started instances in namespaces `instances` ("a" is .1, "b" .2, ...)
    and bare `hosts` after them, all on one bridged segment, so multicast
    reaches every one: (instances, hosts). `extra_addrs` gives a bare host
    that many more addresses (.101 onwards for the first such host, .121
    for the second, ...), in `alias_subnet` when given, else in the
    segment's /24; `env`, more variables for every instance. Everything is
    taken down after."""
    namespaces_permitted(tag)
    seg = Segment(tag)
    names = [*instances, *hosts]
    addr = {x: f"{SUBNET}.{i + 1}" for i, x in enumerate(names)}
    addrs = {x: [a] for x, a in addr.items()}
    for n, (x, count) in enumerate((extra_addrs or {}).items()):
        addrs[x] += [f"{alias_subnet or SUBNET}.{101 + 20 * n + i}" for i in range(count)]
    made = []
    try:
        seg.up(addrs)
        for x in instances:
            made.append(Instance(headless_path, seg.ns(x), addr[x], tmp_path / x, env=env).start())
        yield made, [Host(seg.ns(x), addr[x], tuple(addrs[x])) for x in hosts]
    finally:
        for inst in made:
            inst.stop()
        seg.down()


@pytest.fixture
def two_instances(headless_path, tmp_path):
    """Instances A (192.168.79.1) and B (.2), both already started."""
    with on_segment(headless_path, tmp_path, "pn32", ("a", "b")) as (made, _):
        yield made[0], made[1]


@pytest.fixture
def three_hosts(headless_path, tmp_path):
    """Instances A (192.168.79.1) and B (.2), both already started, and a
    bare namespace C (.3) on the same segment for a foreign program."""
    with on_segment(headless_path, tmp_path, "pn33", ("a", "b"), ("c",)) as (made, hosts):
        yield made[0], made[1], hosts[0]


@pytest.fixture
def crowded_hosts(headless_path, tmp_path):
    """As `three_hosts`, but C also holds eight aliases of a /24 of its own
    (10.79.9.101 to .108, `c.addrs[1:]`), as one hostile host would."""
    with on_segment(headless_path, tmp_path, "pn34", ("a", "b"), ("c",), {"c": 8}, alias_subnet=ALIAS_SUBNET) as (
            made, hosts):
        yield made[0], made[1], hosts[0]

"""A signalling server that floods a registered device: 100,000 `deliver`
frames from a sender nobody listens to, then 1,000 `error` frames, then one
`deliver` from another sender. pn-headless, driven by the page's commands,
holds each sender's first frames for a listener that may open for it (one
line each), logs each kind dropped once, then counts: under 100 warning
lines in all, whose counts add up to every frame not held. Needs root for
`ip netns`."""

import time

from headless import Headless, headless_path  # noqa: F401 (fixture)
from identity_files import device_env
from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401 (fixture)

segment = segment_fixture("pnfl")
TARGET = "pn::wire::server_signal"
DROPPED = "deliver frame dropped: no recv subscription for sender device id"
HELD = "deliver frame held: no recv subscription for its sender yet"
HELD_FRAMES = 32  # a stranger's frames kept for a listener opened for it
ERROR = "signal server reported an error frame"
FOLDED = "a repeated warning was folded into this line"
FLOOD = 100_000
ERRORS = 1_000


def fields(line):
    """The key=value fields of a log line (values without spaces)."""
    out = {}
    for word in line.split():
        if "=" in word:
            k, v = word.split("=", 1)
            out[k] = v
    return out


def test_a_flood_of_frames_is_a_few_lines_with_their_count(segment, pn_server, headless_path, tmp_path):  # noqa: F811
    segment.up({"a": "10.88.0.1"})
    ns = segment.ns("a")
    server = pn_server(netns=ns)
    url = "ws://127.0.0.1:%d/ws" % server.port
    home = tmp_path / "a"
    home.mkdir()
    env = device_env(home)
    env["PN_DATA_HOME"] = str(home / "data")
    host = Headless(headless_path, env, prefix=("ip", "netns", "exec", ns))
    try:
        for cmd, args in (("new_core", {"downloadDir": None}), ("create_account", {"displayName": "desk"}),
                          ("set_server_url", {"url": url}), ("register_with_server", None)):
            reply = host.call(cmd, args, 60)
            assert reply["ok"], (cmd, reply)
        # In the foreground, as the page starts it: a background client with
        # nothing to do closes its socket after a minute, and the flood may
        # take longer than that to read on a loaded sanitizer build.
        assert host.call("set_app_foreground", {"isForeground": True})["ok"] is True
        # The registration opens a socket of its own; the flood waits for
        # the next one.
        end = time.monotonic() + 30
        while not any(e.get("ws") and e.get("out") == '{"v":1,"t":"registered"}' for e in server.requests()):
            assert time.monotonic() < end, "the registration opened no signalling socket"
            time.sleep(0.1)
        stranger, other = "5" * 64, "6" * 64
        frames = [{"frame": {"t": "deliver", "from": stranger, "payload": "AGhp"}, "count": FLOOD},
                  {"frame": {"t": "error", "code": "slow_consumer", "corr": "c"}, "count": ERRORS},
                  {"frame": {"t": "deliver", "from": other, "payload": "AGhp"}, "count": 1}]
        server.control("fault", fault={"kind": "ws_flood", "path": "/ws", "times": 1, "frames": frames})
        started = time.monotonic()
        reply = host.call("set_signal_server", {"url": url}, 60)
        assert reply["ok"], reply
        # The last frame's own line says the reader came through the flood.
        end = time.monotonic() + 600
        # The last frame's own line says the reader came through the flood;
        # the error frames' count follows within the fold's 5 s.
        while not (any(HELD in line and "from=66666666" in line for line in host.stderr)
                   and any(FOLDED in line and "from=slow_consumer" in line for line in host.stderr)):
            assert time.monotonic() < end, "".join(host.stderr[-20:])
            time.sleep(0.2)
        took = time.monotonic() - started
        warnings = [line for line in host.stderr if TARGET in line and "WARN" in line]
        assert len(warnings) < 100, (len(warnings), warnings[:20])
        full = [line for line in warnings if FOLDED not in line]
        assert [DROPPED in line for line in full].count(True) == 1, full
        held = [fields(line)["from"] for line in host.stderr if TARGET in line and HELD in line]
        # A hold lasts 30 s: a flood read slower than that (a loaded
        # sanitizer build) has the stranger's frames held again, 32 a time.
        assert held[-1] == "66666666" and held[:-1] and set(held[:-1]) == {"55555555"}, held
        stranger_holds = len(held) - 1
        assert [ERROR in line for line in full].count(True) == 1, full
        counts = {}
        for line in warnings:
            if FOLDED in line:
                f = fields(line)
                counts[f["from"]] = counts.get(f["from"], 0) + int(f["repeats"])
        assert counts == {"55555555": FLOOD - stranger_holds * HELD_FRAMES - 1, "slow_consumer": ERRORS - 1}, \
            (counts, warnings)
        print("flood of %d frames read in %.1f s, %d warning lines" % (FLOOD + ERRORS + 1, took, len(warnings)))
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()

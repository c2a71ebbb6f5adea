"""Headless Chromium as the far end of a "server-p2p" session on another
network: our side (`pnctl webrtc-peer offer`, through the core session's
WebRTC service as the program's rung uses it) in A, Chromium in B, and in
S, which A and B reach but never each other, coturn (relaying on
203.0.113.1) and the signalling relay (webrtc_relay.py, the page's HTTP on
S's address on B's side). Both ends use the STUN and TURN service of S, so
the channel runs through the relay. The page names each of its host
addresses a second time as a server-reflexive candidate, as a browser does
whose STUN server sees it untranslated (a network without NAT); libnice
matched a check's answer to the wrong one of the two and aborted our
process at nomination. Ten sessions, one after the other: each streams its
file whole to Chromium, which hashes it, and our process ends with 0 every
time. Needs root for `ip netns`."""

import hashlib
import json
import os
import signal
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

from netns import NsRun
from paired_send import random_file
from test_webrtc_chromium_netns import CDP_PORT, CHROMIUM, FLAGS, HERE, PAGE_DIR, needs_browser
from two_networks import A_ADDR, B_ADDR, RELAY, S_ON_A, S_ON_B, two_networks_fixture

networks = two_networks_fixture("pnwa")
HTTP_PORT, LINE_PORT = 8094, 7094
USER, PASS = "pn-user", "pn:pass word/1"
ROUNDS = 10
SIZE = 4 * 1024 * 1024
ORIGIN = f"http://{S_ON_B}:{HTTP_PORT}"
ICE = [{"urls": [f"stun:{RELAY}:3478", f"turn:{RELAY}:3478"], "username": USER, "credential": PASS}]
OURS = {"PN_WEBRTC_STUN": f"stun:{RELAY}:3478", "PN_WEBRTC_TURN": f"turn:{RELAY}:3478", "PN_WEBRTC_TURN_USER": USER,
        "PN_WEBRTC_TURN_PASS": PASS, "PN_FORCE_RELAY": "", "PN_FORCE_WEBRTC": "",
        "PN_LOG": "pn::transport::webrtc=debug,warn"}


class Far:
    """coturn and the relay in S, Chromium in B; every process is ours and goes in `stop`."""

    def __init__(self, networks, tmp_path):
        self.networks, self.tmp = networks, tmp_path
        self.runs = []
        self.chromium = None
        self.turn = subprocess.Popen(
            ["ip", "netns", "exec", networks.ns("s"), "turnserver", "-n", f"--listening-ip={RELAY}",
             f"--relay-ip={RELAY}", "--min-port=49160", "--max-port=49200", "--no-cli", "--no-tls", "--no-dtls",
             "--lt-cred-mech", f"--user={USER}:{PASS}", "--realm=pellun.test", "--fingerprint",
             "--log-file=stdout", "--verbose"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.home = tmp_path / "home"
        self.home.mkdir()
        with open(tmp_path / "chromium.log", "w") as log:
            # The page is served from S: an origin Chromium is told to trust
            # as it trusts localhost, so the page may ask for a (fake) device.
            self.chromium = subprocess.Popen(
                ["ip", "netns", "exec", networks.ns("b"), CHROMIUM, *FLAGS,
                 f"--unsafely-treat-insecure-origin-as-secure={ORIGIN}", f"--user-data-dir={tmp_path / 'profile'}",
                 "about:blank"], stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, HOME=str(self.home)),
                start_new_session=True)

    def run(self, program, host, args, env=None):
        r = NsRun(program, self.networks.ns(host), args, env or {})
        self.runs.append(r)
        return r

    def relay(self):
        """A relay of its own for each session, so no page of an earlier one polls its lines."""
        relay = self.run("/usr/bin/python3", "s",
                         [HERE / "webrtc_relay.py", f"--http-host={S_ON_B}", HTTP_PORT, S_ON_A, LINE_PORT])
        assert relay.wait_for("listening", 60), relay.stderr
        return relay

    def page(self, sid):
        query = urllib.parse.urlencode({"mode": "receive", "sid": sid, "twin": "1", "ice": json.dumps(ICE)})
        return self.run("/usr/bin/node", "b", [HERE / "webrtc_peer" / "driver.mjs", f"http://127.0.0.1:{CDP_PORT}",
                                               f"{ORIGIN}/?{query}", 180],
                        env={"PAGE_DIR": str(PAGE_DIR), "HOME": str(self.home)})

    def stop(self):
        for r in reversed(self.runs):
            r.kill()
        if self.chromium:
            try:
                os.killpg(self.chromium.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.chromium.wait(timeout=30)
        self.turn.terminate()
        return self.turn.communicate(timeout=30)[0]


def test_chromium_on_another_network_takes_ten_sessions_through_the_relay(networks, pnctl_path, tmp_path):
    needs_browser()
    networks.cut_home()
    far = Far(networks, tmp_path)
    try:
        for n in range(ROUNDS):
            src = tmp_path / f"round-{n}.bin"
            want = random_file(src, SIZE).hex()
            sid = os.urandom(16).hex()
            relay = far.relay()
            driver = far.page(sid)
            assert relay.wait_for("page-polling", 120), (n, driver.all)
            ours = far.run(pnctl_path, "a", ["webrtc-peer", "offer", f"{S_ON_A}:{LINE_PORT}", sid, src], env=OURS)
            rc = ours.finish(timeout=240)
            assert rc == 0, (n, rc, ours.all, "".join(ours.stderr)[-4000:])
            assert ours.events("open")[0]["path"] == "server-p2p"
            done = driver.wait_for(lambda e: e["event"] in ("page-done", "page-timeout"), 120)
            assert done and done["event"] == "page-done" and not done["pn"]["error"], (n, done, relay.all, relay.stderr)
            got = done["pn"]["result"]
            assert got["sha256"] == want, n
            assert got["received"] == SIZE, n
            log = "\n".join(done["pn"]["log"])
            # The page did name its host address twice, and the pair went
            # through the relay: A and B have no route to each other.
            assert "twin candidate" in log, log
            assert got["pair"]["local"] != B_ADDR or got["pair"]["remote"] != A_ADDR, got["pair"]
            assert RELAY in (got["pair"]["local"], got["pair"]["remote"]), got["pair"]
            assert "names an address already given; dropped" in "".join(ours.stderr)
            driver.kill()
            relay.kill()
    finally:
        turn_log = far.stop()
    assert turn_log.count("ALLOCATE processed, success") >= 2 * ROUNDS, turn_log[-3000:]

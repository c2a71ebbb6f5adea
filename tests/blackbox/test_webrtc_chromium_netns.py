"""Headless Chromium as an independent peer of the "pellun-data" channel.
Chromium runs in a namespace of its own with the signalling relay
(webrtc_relay.py) and the peer page (webrtc_peer/), driven over CDP; our
side is `pnctl webrtc-peer` (the offering endpoint or the answering
receiver) in a second namespace on the same segment. Chromium as answerer
takes a 64 MiB stream and hashes it; as offerer it streams to our receiver,
which saves the same bytes; and it sends the messages our receiver must
refuse. Needs root for `ip netns`."""

import hashlib
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from netns import NsRun, segment_fixture
from paired_send import random_file

segment = segment_fixture("pnwc")
ADDR = {"c": "10.93.0.1", "p": "10.93.0.2"}
HERE = Path(__file__).parent
PAGE_DIR = HERE.parent.parent / "page"
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
HTTP_PORT, LINE_PORT, CDP_PORT = 8093, 7093, 9293
TOKEN = "chromium-token-1"
# The pair ICE chose, as Chromium sees it: across the segment.
ACROSS = {"local": ADDR["c"], "remote": ADDR["p"]}
# Our side: no STUN, TURN or forced relay; the segment's host candidates.
ENV = {"PN_WEBRTC_STUN": "", "PN_WEBRTC_TURN": "", "PN_FORCE_RELAY": "", "PN_FORCE_WEBRTC": "",
       "PN_LOG": "pn::transport::webrtc=debug,warn"}
# The flags the platform notes give for Chromium as a WebRTC peer, and those
# that keep it off the network and quiet.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-quic",
         "--disable-features=WebRtcHideLocalIpsWithMdns", "--use-fake-ui-for-media-stream",
         "--use-fake-device-for-media-stream",
         "--remote-debugging-address=127.0.0.1", f"--remote-debugging-port={CDP_PORT}"]


def needs_browser():
    if not os.path.exists(CHROMIUM):
        pytest.skip(f"no Chromium at {CHROMIUM}")
    if not (PAGE_DIR / "node_modules" / "playwright-core" / "package.json").exists():
        pytest.skip("the page's node_modules (playwright-core) are not installed")


class Peers:
    """The relay, Chromium and its driver in namespace c; pnctl in p. Every
    process is ours and goes in `stop`."""

    def __init__(self, segment, pnctl_path, tmp_path):
        self.segment, self.pnctl_path, self.tmp = segment, pnctl_path, tmp_path
        self.sid = os.urandom(16).hex()
        self.runs = []
        self.chromium = None
        self.chromium_log = tmp_path / "chromium.log"

    def start_page(self, mode, source=None, seconds=300):
        ns = self.segment.ns("c")
        relay_args = [HERE / "webrtc_relay.py", HTTP_PORT, ADDR["c"], LINE_PORT] + ([source] if source else [])
        self.relay = self.run("/usr/bin/python3", "c", relay_args)
        assert self.relay.wait_for("listening", 60), self.relay.stderr
        home = self.tmp / "home"
        home.mkdir()
        env = dict(os.environ, HOME=str(home))
        with open(self.chromium_log, "w") as log:
            # A session of its own, so its helpers go with it.
            self.chromium = subprocess.Popen(
                ["ip", "netns", "exec", ns, CHROMIUM, *FLAGS, f"--user-data-dir={self.tmp / 'profile'}",
                 "about:blank"], stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        url = f"http://127.0.0.1:{HTTP_PORT}/?mode={mode}&sid={self.sid}"
        self.driver = self.run("/usr/bin/node", "c", [HERE / "webrtc_peer" / "driver.mjs",
                                                      f"http://127.0.0.1:{CDP_PORT}", url, seconds],
                               env={"PAGE_DIR": str(PAGE_DIR), "HOME": str(home)})

    def wait_relay(self, pred, what, timeout=180):
        ev = self.relay.wait_for(pred, timeout)
        assert ev, f"{what}: relay {self.relay.all[-10:]}; driver {self.driver.all}; {self.chromium_tail()}"
        return ev

    def start_ours(self, role, path, stdin=False):
        self.ours = self.run(self.pnctl_path, "p", ["webrtc-peer", role, f"{ADDR['c']}:{LINE_PORT}", self.sid, path],
                             env=ENV, stdin=stdin)
        return self.ours

    def run(self, program, host, args, env=None, stdin=False):
        r = NsRun(program, self.segment.ns(host), args, env or {}, stdin=stdin)
        self.runs.append(r)
        return r

    def page_done(self, timeout=300):
        ev = self.driver.wait_for(lambda e: e["event"] in ("page-done", "page-timeout"), timeout)
        assert ev and ev["event"] == "page-done" and not ev["pn"]["error"], (
            f"page: {ev}; ours {self.ours.all[-10:]} {''.join(self.ours.stderr)[-4000:]}; {self.chromium_tail()}")
        return ev["pn"]["result"]

    def chromium_tail(self):
        try:
            return "chromium: " + self.chromium_log.read_text(errors="replace")[-3000:]
        except OSError:
            return ""

    def stop(self):
        for r in reversed(self.runs):
            r.kill()
        if self.chromium and self.chromium.poll() is None:
            os.killpg(self.chromium.pid, signal.SIGTERM)
            try:
                self.chromium.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        if self.chromium:
            try:
                os.killpg(self.chromium.pid, signal.SIGKILL)  # helpers left behind, if any
            except ProcessLookupError:
                pass
            self.chromium.wait(timeout=30)
        # Nothing of ours stays in the namespaces before they go.
        for host in ADDR:
            end = time.monotonic() + 30
            while subprocess.run(["ip", "netns", "pids", self.segment.ns(host)], capture_output=True,
                                 text=True).stdout.strip() and time.monotonic() < end:
                time.sleep(0.2)


@pytest.fixture
def peers(segment, pnctl_path, tmp_path):
    needs_browser()
    segment.up(ADDR)
    p = Peers(segment, pnctl_path, tmp_path)
    try:
        yield p
    finally:
        p.stop()


def test_chromium_answers_and_hashes_our_64_mib_stream(peers, tmp_path):
    src = tmp_path / "source.bin"
    want = random_file(src, 64 * 1024 * 1024).hex()
    peers.start_page("receive")
    peers.wait_relay("page-polling", "the page never polled")
    ours = peers.start_ours("offer", src)
    assert ours.finish(timeout=600) == 0, (ours.all, "".join(ours.stderr)[-4000:])
    assert ours.events("open")[0]["path"] == "server-p2p"
    assert ours.events("prepared")[0]["uploadStream"] is True
    file_id = ours.events("streamed")[0]["fileId"]
    got = peers.page_done()
    # The page saw our prepare and stream as the message table gives them.
    assert got["pair"] == ACROSS
    assert got["sessionId"] == peers.sid
    assert got["prepared"] == [{"fileId": file_id, "size": 64 * 1024 * 1024, "sha256": want}]
    assert (got["fileId"], got["token"]) == (file_id, TOKEN)
    assert got["declared"] == got["received"] == 64 * 1024 * 1024
    assert got["sha256"] == want
    assert got["maxMessage"] <= 65535 and got["maxBytesBody"] <= 61440, got
    assert got["kinds"]["1"] == got["kinds"]["5"] == got["kinds"]["7"] == 1, got["kinds"]


def test_chromium_streams_to_our_receiver_which_saves_the_same_bytes(peers, tmp_path):
    src = tmp_path / "source.bin"
    want = random_file(src, 16 * 1024 * 1024)
    saved = tmp_path / "saved"
    saved.mkdir()
    peers.start_page("send", source=src)
    peers.wait_relay(lambda e: e["event"] == "page-line" and e["type"] == "webrtc-offer", "the page sent no offer")
    ours = peers.start_ours("answer", saved, stdin=True)
    got = peers.page_done()
    assert got["pair"] == ACROSS
    assert got["begin"] == {"kind": 4, "ok": True, "reason": ""}, got
    assert got["end"] == {"kind": 4, "ok": True, "reason": ""}, got
    ended = ours.wait_for("stream-ended", 60)
    assert ended and ended["fileId"] == got["fileId"], ours.all
    # Frames of several lengths, split across messages, arrive whole.
    assert (ended["bytes"], ended["frames"]) == (got["size"], got["frames"])
    assert hashlib.sha256(Path(ended["path"]).read_bytes()).digest() == want
    ours.proc.stdin.close()
    assert ours.finish(timeout=60) == 0
    assert ours.events("closed") == [{"event": "closed", "uploads": 0, "streamBegins": 1}]


# (step, accepted, reason) in the order the page sends them.
HOSTILE = [
    ("stray end", False, "no-stream-in-flight"),  # the stray bytes before it got no answer
    ("short upload envelope", False, "malformed upload envelope"),
    ("begin", True, ""),
    ("second begin", False, "stream-in-flight"),
    ("end of the first stream", True, ""),  # the second begin left it intact
    ("begin", True, ""),
    ("zero length", False, "truncated-frame-header"),
    ("end after the zero length", False, "truncated-frame-header"),
    ("begin", True, ""),
    ("largest length", False, "truncated-frame-header"),  # at its 4 bytes, no body awaited
    ("end after the largest length", False, "truncated-frame-header"),
    ("upload at the limit", True, ""),  # the 65,536-byte one before it was dropped unanswered
]


def test_hostile_messages_from_chromium_get_their_refusals(peers, tmp_path):
    saved = tmp_path / "saved"
    saved.mkdir()
    peers.start_page("hostile")
    peers.wait_relay(lambda e: e["event"] == "page-line" and e["type"] == "webrtc-offer", "the page sent no offer")
    ours = peers.start_ours("answer", saved, stdin=True)
    got = peers.page_done()
    assert got["pair"] == ACROSS
    assert [(s["name"], s.get("ok"), s.get("reason")) for s in got["steps"]] == HOSTILE, got["steps"]
    assert all(s["kind"] == 4 for s in got["steps"]), got["steps"]
    ours.proc.stdin.close()
    assert ours.finish(timeout=60) == 0
    # Only the first stream's one frame was handed over.
    assert [(e["bytes"], e["frames"]) for e in ours.events("stream-ended")] == [(5, 1), (0, 0), (0, 0)]
    assert got["overSent"] == 65536
    [up] = ours.events("uploaded")
    # Our tokens are 32 hex characters: the payload fills the message to 65,535 bytes.
    assert Path(up["path"]).read_bytes() == bytes(i * 7 & 255 for i in range(65535 - 27 - 32))
    assert ours.events("closed") == [{"event": "closed", "uploads": 2, "streamBegins": 4}]

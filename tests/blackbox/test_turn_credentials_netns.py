"""TURN credentials of a pnctl presence-session in a namespace: the cached
credential (username, ttl, uris as pnctl prints them) gets an allocation
from a coturn started in the namespace with the server's shared secret; it
is refetched once 90 % of its lifetime passed, kept through a 503 and an
answer with an extra key, and gone after clear_signal_server."""

import base64
import hashlib
import hmac
import shutil
import signal
import subprocess
import time

import pytest

from netns import segment_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)
from presence_session import Session, account, wait_for

segment = segment_fixture("pntn")

SEED = bytes([0x3C] * 32)
SECRET = "turn-test-secret"
TURN_PORT = 3478
TURN = "/api/v1/turn/credentials"




def start_coturn(ns, directory):
    if not shutil.which("turnserver") or not shutil.which("turnutils_uclient"):
        pytest.fail("coturn is not installed (scripts/install-deps)")
    proc = subprocess.Popen(
        ["ip", "netns", "exec", ns, "turnserver", "--use-auth-secret", "--static-auth-secret=" + SECRET,
         "--realm=pellun.test", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--allow-loopback-peers",
         "--no-cli", "--no-tls", "--no-dtls", "--listening-port=%d" % TURN_PORT, "--log-file=stdout",
         "--pidfile=%s/turnserver.pid" % directory, "--userdb=%s/turndb" % directory],
        stdout=open("%s/turnserver.log" % directory, "w"), stderr=subprocess.STDOUT)
    listening = wait_for(lambda: subprocess.run(
        ["ip", "netns", "exec", ns, "ss", "-Hlun", "sport", "=", ":%d" % TURN_PORT],
        capture_output=True, text=True).stdout.strip(), timeout=10)
    if not listening:
        proc.kill()
        proc.wait(timeout=5)
        pytest.fail("turnserver did not start listening")
    return proc


def stop_coturn(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)


def allocate(ns, username, password):
    """turnutils_uclient: two allocations that send each other one message; its exit status."""
    r = subprocess.run(["ip", "netns", "exec", ns, "turnutils_uclient", "-u", username, "-w", password,
                        "-p", str(TURN_PORT), "-y", "-n", "1", "-m", "1", "127.0.0.1"],
                       capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout[-2000:]


def rest_password(username):
    return base64.b64encode(hmac.new(SECRET.encode(), username.encode(), hashlib.sha1).digest()).decode()


def test_cached_credential_allocates_on_coturn_and_is_refreshed_at_90_percent(segment, pn_server, pnctl_path,
                                                                             pnctl_json, tmp_path):
    segment.up({"a": "10.81.0.1"})
    ns = segment.ns("a")
    server = pn_server(netns=ns)
    turn = start_coturn(ns, str(tmp_path))
    uris = ["turn:127.0.0.1:%d?transport=udp" % TURN_PORT]
    server.control("turn_config", secret=SECRET, uris=uris, ttl=600)
    _, (a,) = account(pnctl_json, tmp_path, server, SEED, ["a"])
    s = Session(pnctl_path, ns, a, "ws://127.0.0.1:%d/ws" % server.port)

    def gets():
        return [e for e in server.requests() if e.get("path") == TURN]

    def credential():
        return s.step("turn")["credential"]

    def align():
        """The server's signature window follows the manual clock."""
        skew = round((s.now_ms - time.time() * 1000) / 1000)
        server.control("fault", fault={"kind": "clock_skew", "secs": skew})

    def pass_once():
        """One 60 s pass of the task on the manual clock."""
        s.advance(60_000)
        align()
        time.sleep(0.4)

    try:
        assert s.step("foreground", on=True)["ok"] is True  # the idle watchdog leaves the client alone
        assert s.step("start_signal")["ok"] is True
        first = wait_for(credential)
        assert first, s.log()[-3000:]
        assert first["ttl_secs"] == 600 and first["uris"] == uris and first["mode"] == "secret"
        assert first["username"].endswith(":" + a.id), first
        assert gets()[0]["verdict"] == "ok" and gets()[0]["status"] == 200

        rc, out = allocate(ns, first["username"], rest_password(first["username"]))
        assert rc == 0, out
        rc, out = allocate(ns, first["username"], rest_password(first["username"] + "x"))
        assert rc != 0, "coturn took a wrong password: " + out

        # Looked at once a minute; refetched on the first pass at or after 540 s.
        time.sleep(0.3)
        for _ in range(8):
            s.advance(60_000)
            time.sleep(0.3)
        assert len(gets()) == 1, gets()
        assert credential() == first
        align()
        s.advance(60_000)
        assert wait_for(lambda: len(gets()) == 2)
        second = wait_for(lambda: (c := credential()) and c["fetched_at"] != first["fetched_at"] and c)
        assert second and second["fetched_at"] == first["fetched_at"] + 540, (first, second)

        # A short lifetime is refetched on every pass; a 503 and an answer
        # with an extra key leave the cache as it was.
        server.control("turn_config", secret=SECRET, uris=uris, ttl=60)
        for _ in range(9):
            pass_once()
        short = wait_for(lambda: (c := credential()) and c["ttl_secs"] == 60 and c)
        assert short, credential()
        server.control("turn_script", answers=[{"status": 503}, {"extra": {"relay": "x"}}])
        before = len(gets())
        pass_once()
        pass_once()
        assert wait_for(lambda: len(gets()) == before + 2), gets()[-3:]
        assert credential() == short
        pass_once()
        assert wait_for(lambda: credential()["fetched_at"] == short["fetched_at"] + 180), credential()

        assert s.step("clear_signal")["ok"] is True
        assert credential() is None
    finally:
        s.run.kill()
        stop_coturn(turn)

"""The account server client against the test server: a signed GET over TLS
verified against a per-run CA named in SSL_CERT_FILE passes the server's
own signature check; a certificate for another name, or no SSL_CERT_FILE,
fails with Transport before any request reaches the server; and the
server's refusals come back as their kinds."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from netns import segment_fixture
from pn_test_server import fixture as server_fixture
from pn_test_server.fixture import pn_server  # noqa: F401  (the fixture)

PNCTL = os.environ.get("PNCTL", "pnctl")
segment = segment_fixture("pnsrv")
EMPTY_ROSTER = {"version": 0, "devices": [], "revocations": []}


def roster_path(aid):
    return "/api/v1/accounts/%s/roster" % aid


def raw_pub(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def seeded(server):
    """An account and one of its devices, known to the server; the device's
    seed in hex and the account id."""
    account = ed25519.Ed25519PrivateKey.generate()
    device = ed25519.Ed25519PrivateKey.generate()
    aid = server.control("seed_account", account_pub=base64.b64encode(raw_pub(account)).decode())["account_id"]
    server.control("seed_device", account_id=aid, device_pub=base64.b64encode(raw_pub(device)).decode())
    seed = device.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                serialization.NoEncryption()).hex()
    return aid, seed


def server_get(base_url, path, aid, seed, ca_file=None, ts=None, netns=None):
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    if ca_file:
        env["SSL_CERT_FILE"] = ca_file
    args = [PNCTL, "server-get", base_url, path, aid, seed] + ([str(ts)] if ts is not None else [])
    if netns:
        args = ["ip", "netns", "exec", netns] + args
    out = subprocess.run(args, capture_output=True, text=True, env=env, timeout=60)
    assert out.stdout, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_a_signed_get_over_tls_passes_the_servers_check(pn_server):
    server = pn_server(tls_names=["127.0.0.1"])
    aid, seed = seeded(server)
    path = roster_path(aid)
    got = server_get(server.base_url, path, aid, seed, ca_file=server.ca.ca_file)
    assert got == {"ok": True, "value": EMPTY_ROSTER}
    [entry] = server.requests()
    assert (entry["method"], entry["path"], entry["verdict"], entry["status"]) == ("GET", path, "ok", 200)
    names = [k for k, _ in entry["headers"]]
    signed = [n for n in names if n.startswith("X-")]
    assert signed == ["X-Device-ID", "X-Timestamp", "X-Signature"]
    assert dict(entry["headers"])["Accept"] == "*/*"


def test_a_server_in_another_namespace_is_reached_over_tls_only(pn_server, segment):
    segment.up({"s": "10.79.0.1", "c": "10.79.0.2"})
    server = pn_server(tls_names=["10.79.0.1"], netns=segment.ns("s"), host="10.79.0.1")
    aid, seed = seeded(server)
    path = roster_path(aid)
    got = server_get(server.base_url, path, aid, seed, ca_file=server.ca.ca_file, netns=segment.ns("c"))
    assert got == {"ok": True, "value": EMPTY_ROSTER}
    # Plain http to a host that is not this machine is refused before anything is sent.
    plain = server.base_url.replace("https://", "http://")
    got = server_get(plain, path, aid, seed, netns=segment.ns("c"))
    assert got == {"ok": False, "error": "protocol error: server_api: refusing plaintext http:// to a non-loopback "
                                         "host; use https:// (%s)" % plain}, got
    assert [e["verdict"] for e in server.requests()] == ["ok"]


@pytest.mark.parametrize("case", ["another name", "no SSL_CERT_FILE"])
def test_an_unverified_server_is_never_sent_a_request(pn_server, case):
    names = ["other.pellun.test"] if case == "another name" else ["127.0.0.1"]
    server = pn_server(tls_names=names)
    aid, seed = seeded(server)
    ca = server.ca.ca_file if case == "another name" else None
    got = server_get(server.base_url, roster_path(aid), aid, seed, ca_file=ca)
    assert got["ok"] is False and got["kind"] == "Transport" and got["code"] == "E-2601", got
    assert got["error"].endswith(" (connect) at " + server.base_url), got
    assert server.requests() == []


def test_the_servers_refusals_reach_the_client_as_their_kinds(pn_server):
    server = pn_server()
    aid, seed = seeded(server)
    stranger = ed25519.Ed25519PrivateKey.generate().private_bytes(
        serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption()).hex()
    other_aid, other_seed = seeded(server)
    path = roster_path(aid)
    cases = [
        ("unknown device", dict(seed=stranger), "AuthFailed", "server authentication failed: unknown device",
         "unknown device"),
        ("stale timestamp", dict(ts=int(time.time()) - 3600), "AuthFailed",
         "server authentication failed: stale timestamp", "stale timestamp"),
        ("signed for another account", dict(aid=other_aid), "AuthFailed",
         "server authentication failed: signature did not verify", "signature did not verify"),
        ("a device of another account", dict(aid=other_aid, seed=other_seed), "Server",
         "server error 403 (account_mismatch): device belongs to another account", "ok"),
    ]
    for what, change, kind, text, verdict in cases:
        got = server_get(server.base_url, path, change.get("aid", aid), change.get("seed", seed), ts=change.get("ts"))
        assert (got["kind"], got["error"]) == (kind, text), what
        assert server.requests()[-1]["verdict"] == verdict, what

    server.control("fault", fault={"kind": "oversize_body", "path": path})
    got = server_get(server.base_url, path, aid, seed)
    assert (got["kind"], got["error"]) == (
        "Decode", "server response decode error: response body exceeds the 4194304 byte cap"), got
    server.control("fault", fault={"kind": "rate_limit", "retry_after": 42})
    got = server_get(server.base_url, path, aid, seed)
    assert (got["kind"], got["code"]) == ("RateLimited", "E-5601"), got
    # Every answer after a fault is the server's own again.
    assert server_get(server.base_url, path, aid, seed) == {"ok": True, "value": EMPTY_ROSTER}


def test_the_scripted_faults_reach_the_client_as_the_server_would_send_them(pn_server):
    server = pn_server()
    cases = [
        ({"kind": "malformed_json"}, "Decode", None),
        ({"kind": "redirect", "location": "/elsewhere"}, "Server", "server error 302 (): "),
        ({"kind": "drop_connection"}, "Transport", None),
        ({"kind": "forget_device"}, "AuthFailed", "server authentication failed: unknown device"),
        ({"kind": "clock_skew", "secs": 3600}, "AuthFailed", "server authentication failed: stale timestamp"),
        ({"kind": "revoke"}, "DeviceRevoked", "device revoked: device revoked"),
    ]
    for fault, kind, text in cases:
        aid, seed = seeded(server)
        path = roster_path(aid)
        if fault["kind"] == "revoke":
            pub = ed25519.Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed)).public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            fault = dict(fault, device_id=hashlib.sha256(pub).hexdigest())
        server.control("fault", fault=fault)
        got = server_get(server.base_url, path, aid, seed)
        assert got["kind"] == kind, (fault, got)
        if text is not None:
            assert got["error"] == text, (fault, got)
        server.control("clear_faults")
    log = server.requests()
    assert len(log) == len(cases)
    stale = log[4]
    assert (stale["status"], stale["verdict"]) == (401, "stale timestamp")


def test_the_server_started_by_hand_is_trusted_through_its_own_ca_across_restarts(tmp_path, segment):
    """The road the README gives for two machines: the server started with
    --tls-name in one namespace, its ca.pem joined to the system's roots in
    a trust file, the client in another namespace trusting that file; the
    same ca.pem still holds after the server restarts."""
    segment.up({"s": "10.79.1.1", "c": "10.79.1.2"})
    # A socket's path is short: the folder is not under the test's deep one.
    folder = tempfile.mkdtemp(prefix="pn-ts-hand-")
    trust = tmp_path / "pellun-trust.pem"
    here = os.path.dirname(os.path.abspath(__file__))

    def run():
        proc = subprocess.Popen(["ip", "netns", "exec", segment.ns("s"), "/usr/bin/python3", "-m", "pn_test_server",
                                 "--dir", folder, "--host", "10.79.1.1", "--port", "8443", "--tls-name", "10.79.1.1"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=here)
        lines = [proc.stdout.readline().strip(), proc.stdout.readline().strip()]
        assert lines == ["trust: %s/ca.pem" % folder, "listening 10.79.1.1:8443"], lines
        return server_fixture.TestServer(folder, proc, "10.79.1.1", 8443, True)

    def signed_get(server):
        aid, seed = seeded(server)
        return server_get(server.base_url, roster_path(aid), aid, seed, ca_file=str(trust), netns=segment.ns("c"))

    try:
        server = run()
        try:
            roots = Path("/etc/ssl/certs/ca-certificates.crt")
            trust.write_text((roots.read_text() if roots.exists() else "") + Path(folder, "ca.pem").read_text())
            ca_before = Path(folder, "ca.pem").read_bytes()
            assert signed_get(server) == {"ok": True, "value": EMPTY_ROSTER}
        finally:
            server.stop()
        server = run()
        try:
            assert Path(folder, "ca.pem").read_bytes() == ca_before
            assert signed_get(server) == {"ok": True, "value": EMPTY_ROSTER}
        finally:
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

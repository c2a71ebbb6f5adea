"""The LAN data-plane client: the pinned connection against openssl
s_server, and the HTTP exchange and upload client against an independent
data-plane server (tests/blackbox/lan_data_fixture.py) that checks every
request head, body and sealed frame it receives."""

import hashlib
import json
import os
import re
import subprocess
import time

import pytest

from lan_data_fixture import PREFIX, DataPlaneFixture, make_cert

TIMEOUT = 60


def exchange(pnctl, url, fp, method="GET", path="/x", repeat=1, check=False):
    proc = pnctl("lan-exchange", url, fp, method, path, "--repeat", str(repeat), check=check, timeout=TIMEOUT)
    return [json.loads(l) for l in proc.stdout.splitlines()]


def flip_digit(fp):
    return ("1" if fp[0] != "1" else "2") + fp[1:]


class SServer:
    """openssl s_server on a free loopback port."""

    def __init__(self, cert, key, *extra):
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-naccept", "1", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)  # s_server quits at the end of its stdin
        deadline = time.monotonic() + TIMEOUT
        self.port = None
        while self.port is None and time.monotonic() < deadline:
            line = self.proc.stdout.readline().decode()
            m = re.match(r"ACCEPT 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
        assert self.port, "s_server did not report its port"

    def output(self):
        try:
            out, _ = self.proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        return out.decode(errors="replace")


@pytest.mark.parametrize("kind,version", [("ec", "-tls1_3"), ("rsa", "-tls1_2"), ("ec", "-tls1_2"), ("rsa", "-tls1_3")])
def test_pin_against_openssl_s_server(pnctl, tmp_path, kind, version):
    cert, key, fp = make_cert(str(tmp_path), kind)
    # Same digest as `openssl x509 -outform der | sha256sum`.
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "der"], capture_output=True, check=True).stdout
    assert fp == hashlib.sha256(der).hexdigest()

    good = SServer(cert, key, version, "-www")
    [got] = exchange(pnctl, f"https://127.0.0.1:{good.port}", fp, path="/")
    good.output()
    assert got["status"] == 200

    for wrong in (flip_digit(fp), fp.upper()):
        bad = SServer(cert, key, version)
        [got] = exchange(pnctl, f"https://127.0.0.1:{bad.port}", wrong, path="/secret-path")
        assert got["error"] == {"kind": "PinFailed", "text": "TLS pin/handshake: TLS pin mismatch"}
        seen = bad.output()
        assert "secret-path" not in seen and "GET" not in seen


def test_a_server_closing_before_the_handshake_is_a_refusal_not_a_pin_failure(pnctl, tmp_path):
    """A data plane at its connection cap closes new connections at once;
    the sender must not blame the pin for that."""
    import socket
    import threading

    _, _, fp = make_cert(str(tmp_path), "ec")
    for how in ("close", "reset"):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(TIMEOUT)
        port = listener.getsockname()[1]

        def refuse():
            conn, _ = listener.accept()
            if how == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()

        t = threading.Thread(target=refuse)
        t.start()
        [got] = exchange(pnctl, f"https://127.0.0.1:{port}", fp, path="/")
        t.join(TIMEOUT)
        listener.close()
        assert got["error"] == {"kind": "TransportFailed",
                                "text": f"connect: 127.0.0.1:{port} refused the connection before the TLS handshake"}, how


@pytest.fixture
def fixture(tmp_path):
    server = DataPlaneFixture(str(tmp_path), os.urandom(32))
    yield server
    server.close()


def upload(pnctl, server, path, *extra, block_size=65536, session=None, check=False):
    session = session or os.urandom(16)
    proc = pnctl("lan-upload", server.url, server.fingerprint, str(path),
                 "--transfer-key", server.transfer_key.hex(), "--session-id", session.hex(),
                 "--session-pub", os.urandom(32).hex(), "--block-size", str(block_size), *extra,
                 check=check, timeout=600)
    out = json.loads(proc.stdout)
    return session.hex(), out


def make_file(tmp_path, size, name="payload.bin"):
    path = tmp_path / name
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n
    return path


@pytest.mark.parametrize("mode", [["--stream"], [], ["--blocks-per-request", "1"], ["--blocks-per-request", "2"]])
def test_upload_is_verified_on_arrival(pnctl, fixture, tmp_path, mode):
    path = make_file(tmp_path, 5 * 65536 + 123)
    sid, out = upload(pnctl, fixture, path, *mode)
    assert out.get("result") == "ok", out
    f = fixture.file(sid, out["file_id"])
    assert f.finalized and f.committed == 6 and f.plain_bytes == out["size"]
    assert f.wire_offset == out["size"] + 6 * 20
    assert out["prepared"] == {"session_id": sid, "upload_stream": True}
    # Every request used the fixed head, and one kept-alive connection.
    assert fixture.head_faults == [] and len(fixture.heads) >= 2
    assert fixture.connections == 1


def test_retry_on_a_cached_connection_the_peer_closed(pnctl, fixture, tmp_path):
    fixture.close_after_answer = True
    path = make_file(tmp_path, 3 * 65536)
    sid, out = upload(pnctl, fixture, path, "--blocks-per-request", "1")
    assert out.get("result") == "ok", out
    assert fixture.file(sid, out["file_id"]).finalized
    # prepare plus three uploads, each after the first on a fresh connection.
    assert fixture.connections == 4


@pytest.mark.parametrize("taken", [None, 1])
def test_lost_answer_goes_on_from_the_committed_offset(pnctl, fixture, tmp_path, taken):
    # The second upload (blocks 2 and 3) is taken whole, or only its first
    # frame, and the connection breaks before the answer: the repeat at the
    # old offset is refused, and the client asks how far the receiver got.
    fixture.drop_uploads = {2: taken}
    path = make_file(tmp_path, 6 * 65536)
    sid, out = upload(pnctl, fixture, path, "--blocks-per-request", "2", "--committed-port", str(fixture.side_port))
    assert out.get("result") == "ok", out
    f = fixture.file(sid, out["file_id"])
    assert f.finalized and f.committed == 6
    codes = [a[2] for a in fixture.answers if a[0] == PREFIX + "/upload"]
    assert codes == [None, "dropped", "non-boundary-offset"] + ([None] if taken else []) + [None]


def test_lost_answer_without_an_offset_source_fails_with_the_offset(pnctl, fixture, tmp_path):
    fixture.drop_uploads = {2: None}
    path = make_file(tmp_path, 4 * 65536)
    _, out = upload(pnctl, fixture, path, "--blocks-per-request", "2")
    assert out["error"] == {"kind": "NonBoundaryOffset", "text": "", "offset": 2 * (65536 + 20)}


def _raw_answer(body, status="200 OK"):
    return f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body


@pytest.mark.parametrize("answer,expected", [
    (_raw_answer(b'{"session_id":"' + b"a" * 30 + b'","tokens":{}}'),
     {"kind": "TransportFailed", "text": "bad session id in response"}),
    (_raw_answer(b'{"session_id":"' + b"a" * 32 + b'"}'),
     {"kind": "TransportFailed", "text": "decode resp: missing field `tokens`"}),
    (_raw_answer(b'{"session_id":"' + b"a" * 32 + b'","tokens":{},"tokens":{}}'),
     {"kind": "TransportFailed", "text": "decode resp: duplicate field `tokens`"}),
    (_raw_answer(b'{"error":"bad-eph"}', "400 Bad Request"), {"kind": "PrepareRejected", "text": ""}),
    (_raw_answer(b'{"error":"eph-mismatch"}', "403 Forbidden"), {"kind": "PrepareForbidden", "text": ""}),
    (_raw_answer(b'{"error":"csprng"}', "500 Internal Server Error"),
     {"kind": "HttpStatus", "text": '{"error":"csprng"}', "status": 500}),
])
def test_prepare_answers(pnctl, fixture, tmp_path, answer, expected):
    fixture.prepare_raw = answer
    _, out = upload(pnctl, fixture, make_file(tmp_path, 1000), "--stream")
    assert out["error"] == expected


def test_prepare_answer_without_upload_stream_reads_false(pnctl, fixture, tmp_path):
    fixture.prepare_raw = _raw_answer(b'  ["' + b"b" * 32 + b'", {}]  ')
    _, out = upload(pnctl, fixture, make_file(tmp_path, 1000), "--stream")
    assert out["prepared"] == {"session_id": "b" * 32, "upload_stream": False}
    assert out["error"]["text"] == "no upload token for file"


@pytest.mark.parametrize("answer,expected", [
    (_raw_answer(b'{"error":"non-boundary-offset"}', "400 Bad Request"),
     {"kind": "NonBoundaryOffset", "text": "", "offset": 0}),
    (_raw_answer(b'{"error":"truncated-frame-body"}', "400 Bad Request"),
     {"kind": "HttpStatus", "text": '{"error":"truncated-frame-body"}', "status": 400}),
    (_raw_answer(b'{"error":"unknown-session"}', "403 Forbidden"), {"kind": "UploadForbidden", "text": ""}),
])
def test_upload_answers(pnctl, fixture, tmp_path, answer, expected):
    fixture.upload_raw = answer
    _, out = upload(pnctl, fixture, make_file(tmp_path, 1000))
    assert out["error"] == expected


@pytest.mark.parametrize("raw,expected", [
    (b"HTTP/1.1 200 OK\r\n\r\nbytes after the head", {"status": 200, "body": ""}),
    (b"HTTP/1.1 +200 OK\r\nContent-Length: 2\r\n\r\nok", {"status": 200, "body": "ok"}),
    (b"HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: 9\r\nContent-Length: 3\r\n\r\nabcdefghi", {"status": 200, "body": "abc"}),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
     {"error": {"kind": "TransportFailed", "text": "read body: stream ended after 4 of 10 body bytes"}}),
    (b"HTTP/1.1 200 OK\r\nX: " + b"a" * 70000,
     {"error": {"kind": "TransportFailed", "text": "response header too large"}}),
    (b"HTTP/1.1\r\n\r\n", {"error": {"kind": "TransportFailed", "text": "bad status line"}}),
    (b"\r\n\r\n", {"error": {"kind": "TransportFailed", "text": "bad status line"}}),
    (b"HTTP/1.1 200 \xff\r\n\r\n", {"error": {"kind": "TransportFailed", "text": "non-utf8 response header"}}),
    (b"HTTP/1.1 200", {"error": {"kind": "TransportFailed", "text": "eof before response header"}}),
])
def test_response_reading(pnctl, fixture, raw, expected):
    fixture.raw["case"] = raw
    [got] = exchange(pnctl, fixture.url, fixture.fingerprint, "POST", PREFIX + "/raw/case")
    got.pop("request")
    assert got == expected


def test_info_route_and_connection_reuse(pnctl, fixture):
    got = exchange(pnctl, fixture.url, fixture.fingerprint, "GET", PREFIX + "/info", repeat=3)
    assert [g["status"] for g in got] == [403, 403, 403]
    assert got[0]["body"] == '{"error":"info-disabled"}'
    assert fixture.connections == 1
    assert fixture.heads[0] == (f"GET {PREFIX}/info HTTP/1.1\r\nHost: data\r\nContent-Length: 0\r\n"
                                "Connection: keep-alive\r\nContent-Type: application/octet-stream")


def test_streamed_upload_keeps_memory_flat(pnctl, fixture, tmp_path):
    """A large streamed upload; prints the client's peak memory. The 1 GiB run
    against the program's own data-plane server comes with that server."""
    small = make_file(tmp_path, 4 << 20, "small.bin")
    _, base = upload(pnctl, fixture, small, "--stream", block_size=4 << 20)
    big = make_file(tmp_path, 256 << 20, "big.bin")
    sid, out = upload(pnctl, fixture, big, "--stream", block_size=4 << 20)
    print(f"peak memory: {base['peak_rss_kb']} KiB for 4 MiB, {out['peak_rss_kb']} KiB for 256 MiB")
    assert out.get("result") == "ok", out
    f = fixture.file(sid, out["file_id"])
    assert f.finalized and f.plain_bytes == 256 << 20
    assert out["peak_rss_kb"] - base["peak_rss_kb"] < 64 * 1024

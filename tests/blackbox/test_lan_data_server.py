"""The LAN data-plane server (`pnctl lan-serve`) from the outside: the exact
reply heads and bodies of its route table through curl, its TLS settings
through openssl s_client, the request reader's limits over raw TLS sockets,
uploads sealed independently with python3-cryptography, uploads from our own
client, and its connection and session caps under a bounded flood."""

import hashlib
import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time

import pytest

from lan_server_peer import PREFIX, Server, Upload, closed_without_answer, read_response, request, tls_connect
from paired_send import digest

NOT_FOUND = b'{"error":"not-found"}'


@pytest.fixture
def server(pnctl_path):
    s = Server(pnctl_path)
    yield s
    assert s.close() == 0


def head_of(status, reason, length):
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Length: {length}\r\nContent-Type: application/json\r\n"
            f"Connection: keep-alive")


def curl(port, method, path, data=None):
    args = ["curl", "-sk", "-i", "--max-time", "30", "-X", method, f"https://127.0.0.1:{port}{path}"]
    if data is not None:
        args += ["--data-binary", data, "-H", "Content-Type: application/json"]
    out = subprocess.run(args, capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    return head.decode(), body


LOCALSEND_PREPARE = json.dumps({
    "info": {"alias": "Phone", "version": "2.0", "deviceModel": "x", "deviceType": "mobile",
             "fingerprint": "abc", "port": 53317, "protocol": "https", "download": False},
    "files": {"f1": {"id": "f1", "fileName": "a.txt", "size": 3, "fileType": "text/plain"}},
})


@pytest.mark.parametrize("method,path,data,status,reason,body", [
    ("GET", PREFIX + "/info", None, 403, "Forbidden", b'{"error":"info-disabled"}'),
    ("POST", PREFIX + "/info", "{}", 403, "Forbidden", b'{"error":"info-disabled"}'),
    ("GET", PREFIX + "/prepare-upload", None, 404, "Not Found", NOT_FOUND),
    ("PUT", PREFIX + "/upload", None, 404, "Not Found", NOT_FOUND),
    ("POST", PREFIX + "/register", "{}", 404, "Not Found", NOT_FOUND),
    ("POST", PREFIX + "/upload/", "", 404, "Not Found", NOT_FOUND),
    ("POST", "/api/localsend/v1/info", "", 404, "Not Found", NOT_FOUND),
    ("POST", PREFIX + "/prepare-upload", LOCALSEND_PREPARE, 400, "Bad Request", b'{"error":"bad-body"}'),
    ("POST", PREFIX + "/prepare-upload", "{}x", 400, "Bad Request", b'{"error":"bad-body"}'),
    ("POST", PREFIX + "/upload?sessionId=&fileId=1", "", 400, "Bad Request", b'{"error":"missing-params"}'),
    ("POST", PREFIX + "/upload?sessionId=" + "a" * 32 + "&fileId=1", "", 403, "Forbidden",
     b'{"error":"unknown-session"}'),
    ("POST", PREFIX + "/upload-stream?fileId=1", "", 400, "Bad Request", b'{"error":"missing-params"}'),
])
def test_route_table_heads_and_bodies(server, method, path, data, status, reason, body):
    head, got = curl(server.port, method, path, data)
    assert head == head_of(status, reason, len(body))
    assert got == body


def s_client(port, *extra, input=b""):
    return subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *extra], input=input, capture_output=True,
        timeout=30).stdout.decode(errors="replace")


def test_tls_settings(server, tmp_path):
    out = s_client(server.port, "-alpn", "h2,http/1.1")
    assert "No ALPN negotiated" in out
    assert "No client certificate CA names sent" in out
    assert "TLSv1.3" in out
    der = subprocess.run(["openssl", "x509", "-outform", "der"], input=out.encode(), capture_output=True,
                         check=True).stdout
    assert hashlib.sha256(der).hexdigest() == server.fingerprint
    # A TLS 1.2 client is served; neither version leaves anything to resume
    # with: no session id, no ticket, so the client stores no session.
    for version in ["-tls1_2", "-tls1_3"]:
        sess = tmp_path / f"sess{version}.pem"
        got = s_client(server.port, version, "-sess_out", str(sess))
        assert re.search(r"New, TLSv1\.[23]", got), got
        assert "TLS session ticket:" not in got and "Post-Handshake New Session Ticket" not in got
        assert not re.search(r"Session-ID: [0-9A-F]", got)
        assert not sess.exists()


def test_reader_edges_over_raw_sockets(server):
    info = f"GET {PREFIX}/info HTTP/1.1\r\n"
    cases = [
        # (bytes sent, answered?)
        (info.encode() + b"X: " + b"a" * (65536 - len(info) - 7) + b"\r\n\r\n", True),  # ends at 65,536
        (info.encode() + b"X: " + b"a" * 70000 + b"\r\n\r\n", False),
        (f"POST {PREFIX}/x HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n".encode(), False),
        (b"GET /\xff HTTP/1.1\r\n\r\n", False),
        (b"\r\n\r\n", False),
        (f"GET {PREFIX}/info HTTP/1.0\r\n\r\n".encode(), True),
        (f"GET {PREFIX}/info\r\n\r\n".encode(), True),
    ]
    for sent, answered in cases:
        sock = tls_connect(server.port)
        sock.sendall(sent)
        if answered:
            status, _, body = read_response(sock)
            assert (status, body) == (403, b'{"error":"info-disabled"}'), sent[:40]
        else:
            assert closed_without_answer(sock), sent[:40]
        sock.close()


def test_keep_alive_close_and_pipelining(server):
    sock = tls_connect(server.port)
    for cl in ["-5", "abc", None]:
        extra = f"Content-Length: {cl}\r\n" if cl else ""
        sock.sendall(f"POST {PREFIX}/nothing HTTP/1.1\r\n{extra}\r\n".encode())
        assert read_response(sock)[0] == 404
    # Two requests in one write: the second is lost with the first's bytes;
    # the connection still serves the next one.
    sock.sendall((f"GET {PREFIX}/info HTTP/1.1\r\n\r\n" * 2).encode())
    assert read_response(sock)[0] == 403
    sock.sendall(f"POST {PREFIX}/nothing HTTP/1.1\r\n\r\n".encode())
    status, _, body = read_response(sock)
    assert (status, body) == (404, NOT_FOUND)
    # "close" in any case: answered with the same head, then closed.
    sock.sendall(f"GET {PREFIX}/info HTTP/1.1\r\nConnection: cLoSe\r\n\r\n".encode())
    status, head, _ = read_response(sock)
    assert status == 403 and "Connection: keep-alive" in head
    assert closed_without_answer(sock)
    # A chunked body is no body (the chunk that came with the head is lost
    # like a pipelined request); the connection goes on.
    sock = tls_connect(server.port)
    sock.sendall(f"POST {PREFIX}/prepare-upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{{}}\r\n0\r\n\r\n"
                 .encode())
    assert read_response(sock)[2] == b'{"error":"bad-body"}'
    assert request(sock, "GET", PREFIX + "/info")[0] == 403
    # A peer that leaves right after the handshake harms nothing.
    tls_connect(server.port).close()
    assert request(tls_connect(server.port), "GET", PREFIX + "/info")[0] == 403


def test_largest_buffered_body_is_read(server):
    sock = tls_connect(server.port)
    status, _, body = request(sock, "POST", PREFIX + "/nothing", b"\0" * 67108864)
    assert (status, body) == (404, NOT_FOUND)


def make_file(tmp_path, name, size):
    path = tmp_path / name
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
    return path


def prepare(server, up, files):
    sock = tls_connect(server.port)
    status, _, body = request(sock, "POST", PREFIX + "/prepare-upload", up.prepare_body(files))
    sock.close()
    return status, json.loads(body)


def test_streamed_upload_of_300_mib(server, tmp_path):
    up = Upload()
    server.order(f"key {up.sid} {up.transfer_key.hex()}")
    path = make_file(tmp_path, "big.bin", 300 << 20)
    desc = up.describe(path, 4 << 20)
    status, answer = prepare(server, up, [desc])
    assert status == 200 and answer["upload_stream"] is True and answer["session_id"] == up.sid
    token = answer["tokens"][desc["file_id"]]
    assert server.wait_event("offered")["files"] == ["big.bin"]

    sock = tls_connect(server.port)
    sock.sendall(up.stream_head(desc, token, up.sealed_size(desc)))
    frames = up.frames(desc, path)
    for _ in range(3):
        sock.sendall(next(frames))
    # A second stream of the same file meanwhile is refused and closed.
    other = tls_connect(server.port)
    other.sendall(up.stream_head(desc, token, 0))
    status, _, body = read_response(other)
    assert (status, body) == (409, b'{"error":"stream-in-flight"}')
    assert closed_without_answer(other)
    for f in frames:
        sock.sendall(f)
    status, _, body = read_response(sock)
    assert (status, body) == (200, b"")
    done = server.wait_event("completed")
    assert done["name"] == "big.bin"
    assert digest(done["path"]) == digest(path)
    # The connection stays open after a streamed success.
    assert request(sock, "GET", PREFIX + "/info")[0] == 403


def test_upload_refusals(server, tmp_path):
    up = Upload()
    server.order(f"key {up.sid} {up.transfer_key.hex()}")
    path = make_file(tmp_path, "f.bin", 3 * 65536 + 100)
    desc = up.describe(path, 65536)
    big = dict(desc, file_id=os.urandom(16).hex(), block_size=4194305)
    status, answer = prepare(server, up, [big])
    assert (status, answer) == (400, {"error": "block-size"})
    status, answer = prepare(server, up, [desc])
    token = answer["tokens"][desc["file_id"]]
    frames = list(up.frames(desc, path))

    sock = tls_connect(server.port)
    q = up.query(desc, token)
    assert request(sock, "POST", f"{PREFIX}/upload?{q}", frames[0])[0] == 200
    # Only 0 or the committed wire offset.
    status, _, body = request(sock, "POST", f"{PREFIX}/upload?{up.query(desc, token, 7)}", frames[1])
    assert (status, body) == (400, b'{"error":"non-boundary-offset"}')
    # A frame sealed under another key fails its check; the connection stays.
    wrong = up.frame(desc, 1, open(path, "rb").read()[65536:131072], key=os.urandom(32))
    status, _, body = request(sock, "POST", f"{PREFIX}/upload?{up.query(desc, token, len(frames[0]))}", wrong)
    assert (status, body) == (500, b'{"error":"verification-failed"}')
    assert server.wait_event("failed")["file"] == desc["file_id"]
    # A streamed frame longer than the block size allows.
    s2 = tls_connect(server.port)
    oversize = (65536 + 17).to_bytes(4, "big") + b"\0" * (65536 + 17)
    s2.sendall(up.stream_head(desc, token, len(oversize), len(frames[0])) + oversize)
    status, _, body = read_response(s2)
    assert (status, body) == (400, b'{"error":"truncated-frame-header"}')
    # A wrong token of the right length.
    bad = token[:-1] + ("0" if token[-1] != "0" else "1")
    status, _, body = request(sock, "POST", f"{PREFIX}/upload?{up.query(desc, bad)}", frames[0])
    assert (status, body) == (403, b'{"error":"invalid-token"}')
    # The rest, streamed from the committed offset.
    rest = b"".join(frames[1:])
    s3 = tls_connect(server.port)
    s3.sendall(up.stream_head(desc, token, len(rest), len(frames[0])) + rest)
    assert read_response(s3)[0] == 200
    assert digest(server.wait_event("completed")["path"]) == digest(path)


def test_a_refused_body_still_coming_gets_its_answer(server, tmp_path):
    """An answer that ends the connection before the body is read: the server
    lets the rest of the body in before it closes, so a client still sending
    (a body far past what the sockets buffer) ends its send and reads the
    answer instead of a reset."""
    up = Upload()
    server.order(f"key {up.sid} {up.transfer_key.hex()}")
    path = make_file(tmp_path, "f.bin", 3 * 65536)
    desc = up.describe(path, 65536)
    status, answer = prepare(server, up, [desc])
    token = answer["tokens"][desc["file_id"]]
    body = 8 << 20
    stranger = Upload()
    cases = [
        # (head, body, status, answer)
        (up.stream_head(desc, token, body), (65536 + 17).to_bytes(4, "big"), 400, b'{"error":"truncated-frame-header"}'),
        (f"POST {PREFIX}/upload?{stranger.query(desc, token)} HTTP/1.1\r\nContent-Length: {body}\r\n\r\n".encode(),
         b"", 403, b'{"error":"unknown-session"}'),
        (f"POST {PREFIX}/upload?{up.query(desc, 'ab' * 16)} HTTP/1.1\r\nContent-Length: {body}\r\n\r\n".encode(),
         b"", 403, b'{"error":"invalid-token"}'),
    ]
    for head, start, want_status, want_body in cases:
        sock = tls_connect(server.port)
        sock.sendall(head + start + b"\0" * (body - len(start)))
        got = read_response(sock)
        assert got is not None and (got[0], got[2]) == (want_status, want_body), head[:60]
        assert closed_without_answer(sock)
        sock.close()


def test_no_session_key_no_upload(server, tmp_path):
    up = Upload()
    path = make_file(tmp_path, "f.bin", 1000)
    status, answer = prepare(server, up, [up.describe(path, 65536)])
    assert (status, answer) == (403, {"error": "unknown-session"})


@pytest.mark.parametrize("mode", [["--stream"], ["--blocks-per-request", "2"]])
def test_our_client_against_our_server(pnctl, server, tmp_path, mode):
    up = Upload()
    server.order(f"key {up.sid} {up.transfer_key.hex()}")
    path = make_file(tmp_path, "ours.bin", 5 * 65536 + 3)
    proc = pnctl("lan-upload", f"https://127.0.0.1:{server.port}", server.fingerprint, str(path),
                 "--transfer-key", up.transfer_key.hex(), "--session-id", up.sid, "--session-pub", up.eph.hex(),
                 "--block-size", "65536", *mode, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert digest(server.wait_event("completed")["path"]) == digest(path)


def test_a_streamed_gibibyte_from_our_client(pnctl, server, tmp_path):
    """1 GiB streamed by our client into our server on loopback: verified on
    arrival (size, SHA-256); the client's peak memory stays near that of a
    small upload."""
    up = Upload()
    server.order(f"key {up.sid} {up.transfer_key.hex()}")

    def send(path):
        proc = pnctl("lan-upload", f"https://127.0.0.1:{server.port}", server.fingerprint, str(path),
                     "--transfer-key", up.transfer_key.hex(), "--session-id", up.sid, "--session-pub", up.eph.hex(),
                     "--block-size", str(4 << 20), "--stream", timeout=900,
                     # Freed blocks would sit in the sanitizer's quarantine and
                     # count as held memory; without it the peak is what is live.
                     env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"})
        assert proc.returncode == 0, proc.stderr
        out = json.loads(proc.stdout)
        done = server.wait_event("completed")
        assert os.path.getsize(done["path"]) == os.path.getsize(path)
        assert digest(done["path"]) == digest(path)
        os.unlink(done["path"])
        return out

    small = send(make_file(tmp_path, "small.bin", 4 << 20))
    big_path = make_file(tmp_path, "gib.bin", 1 << 30)
    big = send(big_path)
    print(f"client peak memory: {small['peak_rss_kb']} KiB for 4 MiB, {big['peak_rss_kb']} KiB for 1 GiB")
    assert big["peak_rss_kb"] - small["peak_rss_kb"] < 64 * 1024
    os.unlink(big_path)


def test_caps_hold_under_a_flood(pnctl_path, tmp_path):
    s = Server(pnctl_path, "--max-connections", "8", "--max-sessions", "2")
    try:
        up = Upload()
        s.order(f"key {up.sid} {up.transfer_key.hex()}")
        path = make_file(tmp_path, "f.bin", 40 * 65536)
        desc = up.describe(path, 65536)
        status, answer = prepare(s, up, [desc])
        token = answer["tokens"][desc["file_id"]]
        uploader = tls_connect(s.port)
        uploader.sendall(up.stream_head(desc, token, up.sealed_size(desc)))
        frames = up.frames(desc, path)
        for _ in range(5):
            uploader.sendall(next(frames))

        # 60 idle connections from loopback: the server keeps at most 8 in all.
        flood = [socket.create_connection(("127.0.0.1", s.port), timeout=30) for _ in range(60)]
        closed = 0
        for c in flood:
            c.settimeout(2)
            try:
                if c.recv(1) == b"":
                    closed += 1
            except socket.timeout:
                pass
            except ConnectionResetError:
                closed += 1
        assert closed >= 60 - 7
        for f in frames:
            uploader.sendall(f)
        assert read_response(uploader)[0] == 200
        assert digest(s.wait_event("completed")["path"]) == digest(path)
        for c in flood:
            c.close()

        # Sessions: the cap refuses a third, keyed or not.
        codes = []
        for _ in range(3):
            more = Upload()
            s.order(f"key {more.sid} {more.transfer_key.hex()}")
            deadline = time.monotonic() + 30
            while True:  # the flood's slots drain as the server sees them close
                try:
                    codes.append(prepare(s, more, [more.describe(path, 65536)])[1].get("error"))
                    break
                except (ConnectionResetError, ssl.SSLError, TypeError):
                    assert time.monotonic() < deadline
        assert codes == [None, "too-many-sessions", "too-many-sessions"]
    finally:
        assert s.close() == 0

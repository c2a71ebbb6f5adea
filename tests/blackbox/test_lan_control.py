"""The LAN control channel against a python peer: line cap, CR LF, unknown
kinds, a first line taken before the framing, and the dial token."""

import json
import os
import socket
import subprocess
import threading

import pytest

TIMEOUT = 20
SID = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
PAUSE = '{"type":"pause","sessionId":"%s"}' % SID
RESUME = '{"type":"resume","sessionId":"%s"}' % SID


def padded(line, size):
    """A valid control line of exactly `size` bytes (white space before its closing brace)."""
    assert line.endswith("}")
    return (line[:-1] + " " * (size - len(line)) + "}").encode()


class Server:
    """pnctl lan-control-serve; reports each line it prints."""

    def __init__(self, pnctl_path, *args):
        self.proc = subprocess.Popen([pnctl_path, "lan-control-serve", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        first = json.loads(self.proc.stdout.readline())
        host, port = first["listening"].rsplit(":", 1)
        self.addr = (host, int(port))

    def read(self):
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read().decode()
        return json.loads(line)

    def finish(self):
        out, err = self.proc.communicate(timeout=TIMEOUT)
        assert self.proc.returncode == 0, err.decode()
        return [json.loads(l) for l in out.splitlines()]


def connect(addr):
    s = socket.create_connection(addr, timeout=TIMEOUT)
    return s


def test_line_cap_unknown_kind_and_framing(pnctl_path):
    server = Server(pnctl_path, "--count", "4")

    # 262,144 bytes before the newline are taken; one more ends the receive.
    with connect(server.addr) as s:
        s.sendall(padded(PAUSE, 262_144) + b"\n")
        assert server.read() == {"conn": 0, "type": "pause", "line": PAUSE}
        s.sendall(padded(PAUSE, 262_145) + b"\n")
        assert server.read() == {"conn": 0, "error": {
            "kind": "Protocol", "message": "control line exceeds 262144 bytes before newline"}}

    # An unknown kind is skipped and the next line arrives in the same receive.
    with connect(server.addr) as s:
        s.sendall(b'{"type":"from-a-later-build","x":1}\n' + PAUSE.encode() + b"\n")
        assert server.read() == {"conn": 1, "type": "pause", "line": PAUSE}
        s.sendall(b'{"type":"from-a-later-build"}\n')
    assert server.read() == {"conn": 1, "error": {"kind": "Transport", "message": "control stream closed by peer"}}

    # CR LF reads like LF; a peer that stops mid-line is told apart from a clean close.
    with connect(server.addr) as s:
        s.sendall(RESUME.encode() + b"\r\n" + PAUSE.encode()[:20])
        assert server.read() == {"conn": 2, "type": "resume", "line": RESUME}
    assert server.read() == {"conn": 2, "error": {
        "kind": "Transport", "message": "control stream closed mid-message (no newline)"}}

    # A line that is not UTF-8 is a protocol fault.
    with connect(server.addr) as s:
        s.sendall(b'{"type":"pause","sessionId":"\xff"}\n')
        got = server.read()
    assert got["error"]["kind"] == "Protocol"
    assert got["error"]["message"].startswith("control line not utf-8: ")
    server.finish()


def test_first_line_peeked_then_framed(pnctl_path):
    server = Server(pnctl_path, "--count", "1", "--peek")
    with connect(server.addr) as s:
        # Both lines in one segment: the peek must leave the second in the stream.
        s.sendall(PAUSE.encode() + b"\n" + RESUME.encode() + b"\n")
        assert server.read() == {"conn": 0, "first_line": PAUSE}
        assert server.read() == {"conn": 0, "type": "pause", "line": PAUSE}
        assert server.read() == {"conn": 0, "type": "resume", "line": RESUME}
    server.finish()


def _listen_once(received):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(TIMEOUT)

    def run():
        conn, _ = listener.accept()
        conn.settimeout(TIMEOUT)
        data = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        received.append(data)
        conn.close()
        listener.close()

    t = threading.Thread(target=run)
    t.start()
    return listener.getsockname()[1], t


@pytest.mark.parametrize("with_token", [True, False])
def test_dial_writes_the_token_first(pnctl, with_token):
    received = []
    port, thread = _listen_once(received)
    token = os.urandom(16)
    args = ["lan-control-dial", f"127.0.0.1:{port}"] + (["--token", token.hex()] if with_token else [])
    out = pnctl(*args, input=(PAUSE + "\n").encode())
    thread.join(TIMEOUT)
    assert json.loads(out.stdout) == {"sent": 1}
    expected = (token if with_token else b"") + PAUSE.encode() + b"\n"
    assert received == [expected]


def test_bind_refuses_a_port_in_use(pnctl_path):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    try:
        proc = subprocess.run([pnctl_path, "lan-control-serve", "--addr", f"127.0.0.1:{port}"], capture_output=True,
                              timeout=TIMEOUT)
    finally:
        holder.close()
    assert proc.returncode == 1
    err = json.loads(proc.stdout)["error"]
    assert err == {"kind": "Transport", "message": f"bind control 127.0.0.1:{port}: Address already in use"}

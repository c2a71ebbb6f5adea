"""The lane bridge from the outside (`pnctl awdl-bridge`): a serving bridge
whose Data lanes reach a data-plane server, a dialing bridge over a loopback
platform stream. A client that writes the dial token to the dialing side's
data listener speaks TLS through both bridges and gets the server's own
answer; connections without the token, or past eight lanes, are dropped,
from several source addresses."""

import json
import socket
import ssl
import subprocess
import time

import pytest

from lan_server_peer import PREFIX, closed_without_answer, read_response, request

WAIT = 30
NO_TOKEN = "dropped a loopback connection that did not present the lane's dial token"


class Bridge:
    def __init__(self, pnctl_path):
        self.proc = subprocess.Popen([pnctl_path, "awdl-bridge"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        first = self.proc.stdout.readline()
        if not first:
            raise AssertionError(f"awdl-bridge did not start: {self.proc.stderr.read().decode(errors='replace')}")
        info = json.loads(first)
        self.control = _endpoint(info["control"])
        self.data = _endpoint(info["data"])
        self.server = _endpoint(info["server"])
        self.token = bytes.fromhex(info["token"])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=WAIT)
        return self.proc.returncode, self.proc.stderr.read().decode(errors="replace")


def _endpoint(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


@pytest.fixture
def bridge(pnctl_path):
    b = Bridge(pnctl_path)
    yield b
    if b.proc.poll() is None:
        b.close()


def tls(raw):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(raw)


def dial(addr, source="127.0.0.1"):
    s = socket.create_connection(addr, timeout=WAIT, source_address=(source, 0))
    return s


def info_answer(sock):
    status, head, body = request(sock, "GET", PREFIX + "/info")
    return status, body, sock.getpeercert(binary_form=True)


def test_a_tokened_client_gets_the_serving_sides_own_answer(bridge):
    direct = tls(socket.create_connection(bridge.server, timeout=WAIT))
    want = info_answer(direct)
    direct.close()

    raw = dial(bridge.data)
    raw.sendall(bridge.token)
    through = tls(raw)
    got = info_answer(through)
    assert got == want
    assert got[0] == 403 and got[1] == b'{"error":"info-disabled"}'
    # The lane stays open for a second request on the same connection.
    assert info_answer(through) == want
    through.close()
    code, err = bridge.close()
    assert code == 0, err
    assert "awdl bridge dialable on" in err


SOURCES = ["127.0.0.1", "127.0.0.2", "127.0.9.7"]


def test_admission_drops_what_lacks_the_token(bridge):
    wrong = bytearray(bridge.token)
    wrong[15] ^= 0xFF
    for source in SOURCES:
        bad = dial(bridge.data, source)
        started = time.monotonic()
        bad.sendall(bytes(wrong))
        assert closed_without_answer(bad), source
        assert time.monotonic() - started < 4, f"a wrong 16th byte from {source} is dropped at once"

    # 15 bytes then silence, from each address at once: all dropped at 5 s.
    started = time.monotonic()
    slow = [dial(bridge.control, source) for source in SOURCES]
    for s in slow:
        s.sendall(bridge.token[:15])
    for s in slow:
        assert closed_without_answer(s)
    waited = time.monotonic() - started
    assert 4.5 <= waited < 15, f"15 bytes then silence were dropped after {waited:.1f}s"

    # The bridge is still up for a client with the token.
    for source in SOURCES:
        good = dial(bridge.data, source)
        good.sendall(bridge.token)
        assert info_answer(tls(good))[0] == 403, source
        good.close()
    code, err = bridge.close()
    assert code == 0, err
    assert err.count(NO_TOKEN) == 2 * len(SOURCES), err


def test_a_ninth_lane_is_refused(bridge):
    lanes = []
    for i in range(8):
        raw = dial(bridge.data, f"127.0.0.{i + 1}")
        raw.sendall(bridge.token)
        s = tls(raw)
        assert info_answer(s)[0] == 403
        lanes.append(s)
    ninth = dial(bridge.data, "127.0.0.9")
    ninth.sendall(bridge.token)
    assert closed_without_answer(ninth)
    # The eight keep working.
    assert all(info_answer(s)[0] == 403 for s in lanes)
    for s in lanes:
        s.close()
    code, err = bridge.close()
    assert code == 0, err
    assert "refusing a loopback connection: 8 lanes are already open" in err

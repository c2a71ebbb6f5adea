"""The pytest side: a per-run CA and server certificates, and the fixture
that starts the server (under `ip netns exec` when asked), waits up to 10 s
for "listening HOST:PORT", stops it with SIGTERM (SIGKILL after 5 s) and
prints its request log when the test failed."""

import json
import os
import shutil
import tempfile
import select
import signal
import socket
import subprocess
import sys
import time

import pytest

from .ca import TestCa  # noqa: F401  (tests take it from here)

HERE = os.path.dirname(os.path.abspath(__file__))


class TestServer:
    def __init__(self, directory, proc, host, port, tls):
        self.dir = directory
        self.proc = proc
        self.host = host
        self.port = port
        scheme = "https" if tls else "http"
        self.base_url = "%s://%s:%d" % (scheme, "[%s]" % host if ":" in host else host, port)
        self._control = None

    def control(self, op, **args):
        """One command on the control socket; its answer (fails the test on
        a refused command)."""
        if self._control is None:
            self._control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._control.settimeout(10)
            self._control.connect(os.path.join(self.dir, "control.sock"))
            self._reader = self._control.makefile("r")
        self._control.sendall((json.dumps({"op": op, **args}) + "\n").encode())
        answer = json.loads(self._reader.readline())
        assert answer.get("ok"), answer
        return answer

    def calls(self, since=0):
        """The HTTP requests from entry `since` of the log on, without the
        signalling socket's (its frames, its upgrade, and the TURN
        credentials its start fetches), which a registration opens on its
        own time."""
        return [e for e in self.requests()[since:]
                if not e.get("ws") and e.get("path") not in ("/ws", "/api/v1/turn/credentials")]

    def requests(self):
        path = os.path.join(self.dir, "requests.jsonl")
        if not os.path.exists(path):
            return []
        # The server may be half-way through writing the last line: only
        # whole lines count, the rest is read next time. One read, then the
        # split: iterating the file would hand out a line's head at a
        # passing end of file and its tail as a line of its own after it.
        with open(path, "rb") as f:
            data = f.read()
        whole = data[:data.rfind(b"\n") + 1].decode("utf-8")
        return [json.loads(line) for line in whole.split("\n") if line.strip()]

    def stop(self):
        if self._control is not None:
            self._control.close()
            self._control = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


def start_server(directory, tls_files=None, host="127.0.0.1", netns=None, port=0):
    os.makedirs(directory, exist_ok=True)
    cmd = [sys.executable, "-m", "pn_test_server", "--dir", directory, "--host", host, "--port", str(port)]
    if tls_files:
        cmd += ["--tls-cert", tls_files[0], "--tls-key", tls_files[1]]
    if netns:
        cmd = ["ip", "netns", "exec", netns] + cmd
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=open(os.path.join(directory, "stderr.log"), "w"),
                            text=True, env=env)
    # It has taken over 10 s to start on a machine running sixteen entries
    # and the fuzzers; "listening" is what is waited for.
    deadline = time.monotonic() + 30
    line = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        line = proc.stdout.readline()
        if not line or line.startswith("listening "):
            break
    if not line.startswith("listening "):
        exited = proc.poll()
        proc.kill()
        proc.wait(timeout=5)
        with open(os.path.join(directory, "stderr.log")) as f:
            why = "it exited %s" % exited if exited is not None else "no 'listening' line within 30 s"
            pytest.fail("pn_test_server did not start (%s): %r\n%s" % (why, line, f.read()))
    hostport = line.split(" ", 1)[1].strip()
    h, _, p = hostport.rpartition(":")
    return TestServer(directory, proc, h, int(p), bool(tls_files))


@pytest.fixture
def pn_server(request, tmp_path):
    """A factory: pn_server(tls_names=None, netns=None, host=..., port=0)
    starts one server (TLS with a certificate for tls_names from the run's
    CA, whose file is `ca.ca_file`; port 0 is any free one). Every server is
    stopped after the test."""
    started = []
    scratch = []
    failed_before = request.session.testsfailed
    ca = TestCa(str(tmp_path))

    def start(tls_names=None, netns=None, host="127.0.0.1", port=0):
        n = len(started)
        files = ca.server_cert(list(tls_names), "server%d" % n) if tls_names else None
        # A Unix socket's path holds at most 107 bytes, and a build tree's
        # test directory can be deeper than that.
        directory = tempfile.mkdtemp(prefix="pn-ts%d-" % n)
        scratch.append(directory)
        s = start_server(directory, files, host, netns, port)
        s.ca = ca
        started.append(s)
        return s

    start.ca = ca
    yield start
    for s in started:
        s.stop()
    if request.session.testsfailed > failed_before:
        for s in started:
            print("---- pn_test_server log (%s) ----" % s.base_url)
            for entry in s.requests():
                print(json.dumps(entry, ensure_ascii=False))
    for directory in scratch:
        shutil.rmtree(directory, ignore_errors=True)

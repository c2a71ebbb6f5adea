"""Drives pn-headless the way the page drives the shell: one call per line in,
one JSON line per answer or event out."""

import json
import os
import queue
import subprocess
import threading
import time

import pytest

import exits
from identity_files import device_env


class Headless:
    def __init__(self, path, env, prefix=()):
        """`prefix` runs the host under another command (`ip netns exec <ns>`)."""
        full_env = dict(os.environ)
        full_env.update(env)
        self.proc = exits.Program(
            [*prefix, path],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=full_env,
        )
        self.lines = queue.Queue()
        self.stderr = []
        self.next_id = 0
        self.replies = {}
        self.events = []
        self.event_times = []  # when each of `events` came out of the pipe (time.monotonic())
        self.seen = []  # every line, in order
        exits.watch(self.proc, "pn-headless")
        threading.Thread(target=self._read_out, daemon=True).start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read_out(self):
        for raw in self.proc.stdout:
            self.lines.put((time.monotonic(), json.loads(raw)))
        self.lines.put(None)

    def _read_err(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode(errors="replace"))

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def send_raw(self, line):
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def invoke(self, cmd, args=None, **extra):
        """Sends a call without waiting; returns its id."""
        self.next_id += 1
        message = {"id": self.next_id, "cmd": cmd, **extra}
        if args is not None:
            message["args"] = args
        self.send(message)
        return self.next_id

    def take(self, timeout=120):
        item = self.lines.get(timeout=timeout)
        if item is None:
            raise AssertionError("pn-headless ended: " + "".join(self.stderr))
        self._keep(*item)
        return item[1]

    def _keep(self, at, line):
        self.seen.append(line)
        if line.get("type") == "reply":
            self.replies[line["id"]] = line
        elif line.get("type") == "event":
            self.events.append(line)
            self.event_times.append(at)

    def reply(self, call_id, timeout=120):
        while call_id not in self.replies:
            self.take(timeout)
        return self.replies.pop(call_id)

    def call(self, cmd, args=None, timeout=120, **extra):
        return self.reply(self.invoke(cmd, args, **extra), timeout)

    def close(self, timeout=120):
        """Closes its input, as the page's end does, and waits: its exit
        status, which must be 0 (a watched fault otherwise)."""
        exits.expect_clean(self.proc)
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=timeout)
        while True:
            item = self.lines.get(timeout=timeout)
            if item is None:
                break
            self._keep(*item)
        if rc != 0:
            # Shown with a failing test: why the host did not exit cleanly.
            self._err_reader.join(timeout)
            print(f"pn-headless exited {rc}; its stderr:\n" + "".join(self.stderr[-60:]))
        return rc


@pytest.fixture(scope="session")
def headless_path():
    path = os.environ.get("PN_HEADLESS")
    if not path or not os.path.exists(path):
        pytest.fail("PN_HEADLESS must name the built pn-headless binary")
    return path


@pytest.fixture
def headless_env(tmp_path):
    env = device_env(tmp_path)
    env["PN_DATA_HOME"] = str(tmp_path / "home")
    return env


@pytest.fixture
def headless(headless_path, headless_env):
    host = Headless(headless_path, headless_env)
    yield host
    if host.proc.poll() is None:
        try:
            host.close(timeout=30)
        except Exception:
            exits.fault("pn-headless did not end within 30 s of its input closing; killed")
            host.proc.kill()
            host.proc.wait()

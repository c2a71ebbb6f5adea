"""Bounded waits the black-box tests of the server-backed paths share."""

import time


def wait_until(ok, what, timeout=60):
    """Polls `ok` until it holds; fails with `what()` once `timeout` seconds passed."""
    end = time.monotonic() + timeout
    while not ok():
        assert time.monotonic() < end, what()
        time.sleep(0.2)


def ws_registered(server, device):
    """Whether the test server saw `device` finish its signalling register with a good proof."""
    return any(e.get("ws") and e.get("device") == device and e.get("proof") == "ok" for e in server.requests())

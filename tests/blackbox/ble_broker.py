"""Starts the simulated Bluetooth medium for the black-box tests."""

import os
import subprocess
import time

import pytest


def start_broker(binary, sock, attempts=250):
    """Starts `pn-ble-sim serve` on `sock`; fails with its stderr if it exits first.

    Its stderr goes to a file beside the socket, so a chatty broker never
    blocks on a pipe nobody reads."""
    log_path = sock + ".stderr"
    with open(log_path, "w") as log:
        proc = subprocess.Popen([binary, "serve", sock], stderr=log)

    def said():
        with open(log_path, errors="replace") as f:
            return f.read()[-4000:]

    for _ in range(attempts):
        if os.path.exists(sock):
            return proc
        if proc.poll() is not None:
            pytest.fail(f"pn-ble-sim exited {proc.returncode} before listening: {said()}")
        time.sleep(0.02)
    proc.kill()
    proc.wait(timeout=10)
    pytest.fail(f"pn-ble-sim did not listen on {sock} within {attempts * 0.02:.0f} s: {said()}")

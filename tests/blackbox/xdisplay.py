"""An Xvfb display of a test's own, for the tests that start the real program."""

import os
import subprocess


def start_xvfb():
    """An Xvfb of its own: (process, display name). Its socket is a file, so
    clients in other network namespaces reach it."""
    r, w = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
        pass_fds=(w,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    assert number.strip(), "Xvfb did not report a display"
    return proc, ":" + number.decode().strip()

"""An Xvfb display of a test's own, for the tests that start the real program,
and one inside a network namespace with xclip on it as the independent
clipboard peer."""

import fcntl
import os
import select
import shutil
import subprocess
import time

import pytest

# Displays started inside a network namespace take their numbers from here
# alone. Their abstract X socket lives in that namespace, so a namespaced
# Xvfb finds any number "free" and replaces the socket file of a display of
# the root namespace (or of another namespace) under /tmp/.X11-unix, which
# clients in other namespaces connect through. Root-namespace Xvfbs count up
# from 0 with -displayfd and never reach this range.
NS_DISPLAYS = range(600, 1000)


def reserve_ns_display():
    """A number of NS_DISPLAYS no other test holds: (number, lock file). The
    flock goes with the process, so a killed test frees its number."""
    for n in NS_DISPLAYS:
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        f = open(f"/tmp/.pn-xdisplay-{n}.lock", "a")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.close()
            continue
        return n, f
    pytest.fail("no free namespaced display number")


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


class XDisplay:
    def __init__(self, ns=None):
        if not shutil.which("Xvfb") or not shutil.which("xclip"):
            pytest.skip("Xvfb and xclip are needed (scripts/install-deps)")
        self.prefix = ("ip", "netns", "exec", ns) if ns else ()
        self.servers = []
        self.reserved = None
        number = []
        if ns:
            n, self.reserved = reserve_ns_display()
            number = [f":{n}"]
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            [*self.prefix, "Xvfb", *number, "-displayfd", str(w), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        end = time.monotonic() + 30
        while not number.endswith(b"\n"):
            left = end - time.monotonic()
            assert left > 0 and select.select([r], [], [], left)[0], "Xvfb reported no display"
            chunk = os.read(r, 16)
            assert chunk, "Xvfb ended before it reported its display"
            number += chunk
        os.close(r)
        self.name = ":" + number.decode().strip()

    def env(self):
        return {"DISPLAY": self.name}

    def copy(self, data, target=None):
        """`printf DATA | xclip -selection clipboard`: xclip owns the clipboard
        (in the foreground) until another program takes it."""
        args = [*self.prefix, "xclip", "-quiet", "-selection", "clipboard", "-i"]
        if target:
            args += ["-t", target]
        p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env={**os.environ, **self.env()})
        p.stdin.write(data.encode() if isinstance(data, str) else data)
        p.stdin.close()
        self.servers.append(p)
        return p

    def paste(self, target=None, timeout=5, raw=False):
        """`xclip -o -selection clipboard`: its output (bytes when raw), or None
        when it failed."""
        args = [*self.prefix, "xclip", "-o", "-selection", "clipboard"]
        if target:
            args += ["-t", target]
        try:
            out = subprocess.run(args, capture_output=True, timeout=timeout, env={**os.environ, **self.env()})
        except subprocess.TimeoutExpired:
            return None
        if out.returncode != 0:
            return None
        return out.stdout if raw else out.stdout.decode(errors="replace")

    def close(self):
        for p in self.servers:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.proc.kill()
        self.proc.wait()
        if self.reserved:
            self.reserved.close()
            self.reserved = None

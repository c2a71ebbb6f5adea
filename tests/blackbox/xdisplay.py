"""An Xvfb display of a test's own, for the tests that start the real program,
and one inside a network namespace with xclip on it as the independent
clipboard peer."""

import fcntl
import os
import select
import shutil
import socket
import subprocess
import time

import pytest

# Every display a test starts takes its number from here, held by a lock
# file (the desktop tests' displays in tests/desktop/support take the same
# locks). An Xvfb started with -displayfd alone counts up from 0 and finds a
# number "free" when its abstract socket is: inside a network namespace that
# is any number, and it replaces the socket file under /tmp/.X11-unix of a
# display of another namespace; when it ends it removes that file, and a
# program in a third namespace (the page tests' real program, its web
# process) can no longer open its display. Xvfbs counting up from 0 never
# reach this range.
DISPLAYS = range(600, 1000)


def socket_stale(path):
    """Whether the socket file at `path` is left over from a display that
    ended without removing it: nothing listens on it any more."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(5)
        s.connect(path)
        return False
    except ConnectionRefusedError:
        return True
    except OSError:
        return False
    finally:
        s.close()


def reserve_display(skip=()):
    """A number of DISPLAYS no other test holds: (number, lock file). The
    flock goes with the process, so a killed test frees its number; a socket
    file a killed display left behind is removed once its number is held."""
    for n in DISPLAYS:
        if n in skip or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        f = open(f"/tmp/.pn-xdisplay-{n}.lock", "a")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.close()
            continue
        sock = f"/tmp/.X11-unix/X{n}"
        if os.path.exists(sock):
            if not socket_stale(sock):
                f.close()
                continue
            try:
                os.unlink(sock)
            except FileNotFoundError:
                pass
        return n, f
    pytest.fail("no free display number")


def launch_xvfb(prefix, screen):
    """Xvfb on a reserved number, started through `prefix`: (process, ":N",
    lock file). A number another server still listens on in the same
    namespace (its socket file gone) makes that Xvfb end at once; the next
    number is tried."""
    tried = set()
    for _ in range(5):
        n, lock = reserve_display(tried)
        tried.add(n)
        r, w = os.pipe()
        # -noreset: a server resets when its last client leaves, and drops
        # the connections being set up meanwhile ("Can't open display" for a
        # client that came as another went). The lock goes into the server
        # too, so the number stays held until that server is gone, also when
        # a test lets go of it after a terminate without a wait.
        proc = subprocess.Popen(
            [*prefix, "Xvfb", f":{n}", "-displayfd", str(w), "-noreset", "-screen", "0", screen, "-nolisten", "tcp"],
            pass_fds=(w, lock.fileno()), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        end = time.monotonic() + 30
        try:
            while not number.endswith(b"\n"):
                left = end - time.monotonic()
                if left <= 0 or not select.select([r], [], [], left)[0]:
                    proc.kill()
                    proc.wait()
                    lock.close()
                    raise AssertionError(f"Xvfb reported no display on :{n} in 30 s")
                chunk = os.read(r, 16)
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(r)
        if number.endswith(b"\n"):
            return proc, ":" + number.decode().strip(), lock
        proc.wait(timeout=20)
        lock.close()
    raise AssertionError(f"Xvfb ended before it reported a display on each of {sorted(tried)}")


def start_xvfb():
    """An Xvfb of its own: (process, display name). Its socket is a file, so
    clients in other network namespaces reach it. The number stays held while
    the process object lives."""
    proc, name, lock = launch_xvfb((), "1280x900x24")
    proc.pn_display_lock = lock
    return proc, name


class XDisplay:
    def __init__(self, ns=None):
        if not shutil.which("Xvfb") or not shutil.which("xclip"):
            pytest.skip("Xvfb and xclip are needed (scripts/install-deps)")
        self.prefix = ("ip", "netns", "exec", ns) if ns else ()
        self.servers = []
        self.proc, self.name, self.reserved = launch_xvfb(self.prefix, "800x600x24")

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
        # Ended, not killed: an Xvfb removes its socket file on the way out.
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.reserved:
            self.reserved.close()
            self.reserved = None

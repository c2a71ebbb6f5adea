"""The test displays themselves: an Xvfb started inside a network namespace
and one started outside must not share a display number. The abstract X
socket is per namespace, so with a shared number the namespaced one would
replace the outside one's socket file, through which a program in a third
namespace (the page tests' real program) reaches its display. Needs root for
`ip netns`."""

import fcntl
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from netns import Segment, namespaces_permitted
from xdisplay import XDisplay, start_xvfb


def test_a_namespaced_display_leaves_the_root_displays_socket_alone():
    namespaces_permitted("pnxd")
    seg = Segment("pnxd")
    inside = outside = None
    try:
        seg.up({"a": "10.77.0.1", "b": "10.77.0.2"})
        inside = XDisplay(seg.ns("a"))
        proc, name = start_xvfb()
        outside = proc
        assert name != inside.name
        # A client in another namespace reaches the outside display through
        # its socket file: a copy there is read back from the root namespace.
        env = {**os.environ, "DISPLAY": name}
        put = subprocess.Popen(["ip", "netns", "exec", seg.ns("b"), "xclip", "-quiet", "-selection", "clipboard",
                                "-i"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=env)
        put.stdin.write(b"outside")
        put.stdin.close()
        try:
            got = None
            for _ in range(300):
                out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, env=env,
                                     timeout=10)
                got = out.stdout
                if got == b"outside":
                    break
                assert put.poll() is None, put.stderr.read()
                subprocess.run(["sleep", "0.1"])
            assert got == b"outside"
        finally:
            put.kill()
            put.wait()
    finally:
        if outside:
            outside.terminate()
            outside.wait(timeout=20)
        if inside:
            inside.close()
        seg.down()


def held(n):
    """Whether display number `n`'s lock is held by someone."""
    with open(f"/tmp/.pn-xdisplay-{n}.lock", "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


def test_a_display_outlives_its_clients_and_holds_its_number_while_it_runs():
    """A server that resets when its last client leaves drops whatever
    connection was being set up meanwhile (a client in another namespace
    read "Can't open display" as another client went); and a number let go
    of while its server still ends could be taken again, the new server's
    socket file then removed by the old one on its way out."""
    proc, name = start_xvfb()
    n = int(name[1:])
    try:
        env = {**os.environ, "DISPLAY": name}
        for value in ("kept", "again"):
            subprocess.run(["xprop", "-root", "-f", "_PN_MARK", "8s", "-set", "_PN_MARK", value], env=env, check=True,
                           timeout=30)
            # That client is gone: the next finds what it left.
            out = subprocess.run(["xprop", "-root", "_PN_MARK"], env=env, capture_output=True, text=True, timeout=30)
            assert out.stdout.strip() == f'_PN_MARK(STRING) = "{value}"', (out.stdout, out.stderr)
        # The test lets go of the number; the server still holds it.
        proc.pn_display_lock.close()
        assert held(n)
    finally:
        proc.terminate()
        proc.wait(timeout=20)


# Run under `unshare -m -n`: a namespace of its own (as the desktop tests'
# own_network.sh gives them) and a private /tmp/.X11-unix, so the Xvfb that
# counts up from 0 here touches no other test's display.
INTRUDER = r"""
import json, os, select, subprocess, sys
sys.path.insert(0, sys.argv[1])
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp/.X11-unix"], check=True)
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
from xdisplay import start_xvfb

proc, name = start_xvfb()

def reached():
    # From yet another namespace: only the socket file leads there.
    return subprocess.run(["unshare", "-n", "xwininfo", "-root", "-display", name], capture_output=True,
                          timeout=60).returncode == 0

before = reached()
r, w = os.pipe()
intruder = subprocess.Popen(["unshare", "-n", "Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24",
                             "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
os.close(w)
got = b""
while not got.endswith(b"\n") and select.select([r], [], [], 30)[0]:
    chunk = os.read(r, 16)
    if not chunk:
        break
    got += chunk
intruder.terminate()
intruder.wait(timeout=20)
after = reached()
proc.terminate()
proc.wait(timeout=20)
print(json.dumps({"ours": name, "intruder": got.decode().strip(), "before": before, "after": after}))
"""


def test_a_display_counting_from_zero_in_another_namespace_leaves_ours_reachable():
    """An Xvfb started with -displayfd alone inside a namespace of its own
    takes the lowest number whose abstract socket is free there, replaces that
    number's socket file and removes it when it ends. The displays the tests
    start stay out of its way, so a program in a third namespace still opens
    ours afterwards."""
    if subprocess.run(["unshare", "-m", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot make mount and network namespaces here (needs root)")
    out = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", sys.executable, "-c", INTRUDER,
                          str(Path(__file__).resolve().parent)], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got["intruder"], got
    assert got["before"], got
    assert got["after"], got

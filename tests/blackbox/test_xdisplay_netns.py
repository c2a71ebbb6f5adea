"""The test displays themselves: an Xvfb started inside a network namespace
and one started outside must not share a display number. The abstract X
socket is per namespace, so with a shared number the namespaced one would
replace the outside one's socket file, through which a program in a third
namespace (the page tests' real program) reaches its display. Needs root for
`ip netns`."""

import os
import subprocess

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
            outside.kill()
            outside.wait()
        if inside:
            inside.close()
        seg.down()

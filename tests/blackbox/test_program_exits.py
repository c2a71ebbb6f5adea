"""How the harness judges the end of a program a test started (exits.py):
an abort or a signal nobody sent fails the test, as does a non-zero status
where a clean end was due, or a program that does not quit when asked;
an end the test caused itself does not."""

import signal
import subprocess

import pytest

import exits


def started(script, **kw):
    return exits.watch(exits.Program(["/bin/sh", "-c", script], **kw), "sh")


def started_with_trap(script):
    """A shell whose trap is set before the test signals it: a SIGTERM sent
    ahead of the trap would end it by the signal, not by the trap."""
    proc = started(script, stdout=subprocess.PIPE)
    assert proc.stdout.readline() == b"ready\n"
    return proc


@pytest.mark.parametrize(
    "script, clean, caught",
    [
        ("kill -ABRT $$", False, "died of signal SIGABRT"),
        ("kill -SEGV $$", False, "died of signal SIGSEGV"),
        ("exit 3", True, "exited 3"),
        ("exit 3", False, None),  # a status the test reads itself
        ("exit 0", True, None),
    ],
)
def test_an_end_by_itself_is_judged(script, clean, caught):
    exits.begin()
    proc = started(script)
    proc.wait(timeout=10)
    if clean:
        exits.expect_clean(proc)
    found = exits.faults()
    assert [caught in f for f in found] == ([True] if caught else []), found


def test_an_end_the_test_asked_for_is_judged_by_how_it_went():
    exits.begin()
    killed = started("sleep 30")
    killed.kill()
    killed.wait(timeout=10)
    quits = started_with_trap("trap 'exit 0' TERM; echo ready; sleep 30 & wait")
    ignores = started_with_trap("trap '' TERM; echo ready; sleep 3")
    assert exits.terminate(quits, "quits", timeout=10) == 0
    exits.terminate(ignores, "ignores", timeout=1)
    found = exits.faults()
    assert len(found) == 1 and "ignores" in found[0] and "did not end within 1 s of SIGTERM" in found[0], found


def test_a_program_still_running_is_left_to_its_owner():
    exits.begin()
    proc = started("sleep 30")
    try:
        assert exits.faults() == []
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)

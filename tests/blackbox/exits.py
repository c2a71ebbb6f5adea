"""How the programs a test started ended. A pn-headless, pnctl or pellun
that aborts, dies by a signal or exits non-zero where the test expected a
clean end fails the test (conftest.py checks after each test), even when
every answer the test asked for came: an abort at exit (a library's exit
handler under a thread still working) is a fault users meet too.

`watch` registers a started process; `killed` marks one the test ended on
purpose (SIGKILL as a crash would); `expect_clean` marks one whose exit
status must be 0 (ended by closing its input, or by SIGTERM, as a session's
end asks a desktop program to quit). A watched process only has to end by
no signal the test did not send."""

import signal
import subprocess

_watched = []  # (process, name, clean expected)
_faults = []


class Program(subprocess.Popen):
    """A Popen that remembers a signal the test sent it itself."""

    def send_signal(self, sig):
        self.pn_killed = True
        super().send_signal(sig)


def watch(proc, name, clean=False):
    _watched.append((proc, name))
    proc.pn_clean = clean
    return proc


def killed(proc):
    proc.pn_killed = True


def expect_clean(proc):
    proc.pn_clean = True


def fault(text):
    """A fault seen on the way out (a program that did not end in time)."""
    _faults.append(text)


def terminate(proc, name, timeout=30):
    """Asks `proc` to quit (SIGTERM) and waits; a program that does not end
    in `timeout` s is killed and counted as a fault. Its exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        proc.pn_killed = False  # a quit asked for: it must end by itself, 0
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            fault(f"{name} (pid {proc.pid}) did not end within {timeout} s of SIGTERM; killed")
            killed(proc)
            proc.kill()
            proc.wait()
            return proc.returncode
    expect_clean(proc)
    return proc.returncode


def begin():
    _watched.clear()
    _faults.clear()


def faults():
    """What went wrong with the ends of the processes watched since begin()."""
    found = list(_faults)
    for proc, name in _watched:
        rc = proc.poll()
        if rc is None or getattr(proc, "pn_killed", False):
            continue
        if rc < 0:
            found.append(f"{name} (pid {proc.pid}) died of signal {signal.Signals(-rc).name}")
        elif rc != 0 and getattr(proc, "pn_clean", False):
            found.append(f"{name} (pid {proc.pid}) exited {rc}")
    begin()
    return found

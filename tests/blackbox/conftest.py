"""Shared fixtures of the black-box tests: the pnctl binary and a runner."""

import json
import os
import shutil
import subprocess

import pytest

import exits


def pytest_collection_modifyitems(config, items):
    # PN_TEST_SHARD="i/n": one of n ctest entries of a long file runs every
    # n-th case from the i-th, so the file's cases run side by side.
    shard = os.environ.get("PN_TEST_SHARD")
    if not shard:
        return
    index, count = (int(x) for x in shard.split("/"))
    keep = [item for n, item in enumerate(items) if n % count == index]
    drop = [item for n, item in enumerate(items) if n % count != index]
    if drop:
        config.hook.pytest_deselected(items=drop)
    items[:] = keep


def pytest_sessionfinish(session, exitstatus):
    # A passing run's temp root holds only its inputs (transfer sources of a
    # gibibyte and more): it goes, so a suite run does not fill the disk. A
    # failing run's stays to be read.
    base = session.config.option.basetemp
    if exitstatus == 0 and base:
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(autouse=True)
def programs_end_cleanly():
    """Fails the test whose programs aborted, died of a signal the test did
    not send, or exited non-zero where a clean end was due (exits.py)."""
    exits.begin()
    yield
    if found := exits.faults():
        pytest.fail("a program the test started did not end cleanly:\n" + "\n".join(found))


@pytest.fixture(scope="session")
def pnctl_path():
    path = os.environ.get("PNCTL")
    if not path or not os.path.exists(path):
        pytest.fail("PNCTL must name the built pnctl binary")
    return path


@pytest.fixture
def pnctl(pnctl_path):
    """Runs pnctl with arguments; returns the completed process."""

    def run(*args, input=None, check=True, env=None, timeout=120, crash=False):
        """`crash`: the test makes it abort on purpose."""
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        proc = subprocess.run(
            [pnctl_path, *args],
            input=input,
            capture_output=True,
            env=full_env,
            timeout=timeout,
        )
        if proc.returncode < 0 and not crash:
            raise AssertionError(f"pnctl {' '.join(args)} died of signal {-proc.returncode}: "
                                 f"{proc.stderr.decode(errors='replace')[-4000:]}")
        if check and proc.returncode != 0:
            raise AssertionError(
                f"pnctl {' '.join(args)} exited {proc.returncode}: {proc.stderr.decode(errors='replace')}"
            )
        return proc

    return run


@pytest.fixture
def pnctl_json(pnctl):
    """Runs pnctl and reads its standard output as one JSON value."""

    def run(*args, **kw):
        return json.loads(pnctl(*args, **kw).stdout)

    return run


@pytest.fixture
def sock_dir():
    """A short private folder for Unix sockets: a socket's path must fit in
    108 bytes, and pytest's folders under a deep checkout do not."""
    import shutil
    import tempfile

    path = tempfile.mkdtemp(prefix="pn-sock-", dir="/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


"""The threads of a running pn-headless, read from /proc: the offload pool's
ceiling under a burst of calls, and a name on every thread."""

import hashlib
import os
import threading
import time

from headless import headless, headless_env, headless_path  # noqa: F401 (fixtures)
from instances import on_segment

# The pool's ceiling (src/commands/README.md); the kernel keeps 15 bytes of a name.
CEILING = 16
OFFLOAD = "pn-desktop-offload"[:15]


def thread_names(pid):
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[int(tid)] = f.read().rstrip("\n")
        except FileNotFoundError:
            pass  # ended meanwhile
    return names


def offload_threads(pid):
    return sum(1 for name in thread_names(pid).values() if name == OFFLOAD)


def test_two_hundred_file_reads_at_once_use_at_most_the_pools_threads_and_all_are_answered(headless, tmp_path):  # noqa: F811
    # Sparse files of sizes that tell them apart: each read hashes a few MiB
    # of zeros, long enough for the calls to overlap.
    sizes = {}
    for i in range(200):
        path = tmp_path / f"f{i:03}.bin"
        with open(path, "wb") as f:
            f.truncate(2 * 1024 * 1024 + i)
        sizes[str(path)] = 2 * 1024 * 1024 + i
    pid = headless.proc.pid
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], offload_threads(pid))
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        ids = {headless.invoke("read_file_meta", {"localPath": p, "blockSize": 0}): p for p in sizes}
        replies = {i: headless.reply(i, timeout=300) for i in ids}
    finally:
        done.set()
        sampler.join()
    # Threads park for 10 s after their last job: what is left now is what ran.
    peak[0] = max(peak[0], offload_threads(pid))
    zeros = {}
    for call, path in ids.items():
        reply = replies[call]
        assert reply["ok"], reply
        size = sizes[path]
        if size not in zeros:
            zeros[size] = hashlib.sha256(bytes(size)).hexdigest()
        meta = reply["value"]
        assert meta["name"] == os.path.basename(path) and meta["size"] == size
        assert meta["sha256"] == zeros[size] and meta["blockHashes"] == [zeros[size]]
    assert 2 <= peak[0] <= CEILING, f"{peak[0]} offload threads for 200 calls"


def unnamed_threads(pid):
    """Threads other than the main one that carry the executable's name: a
    thread nobody named has the name of the thread that started it."""
    with open(f"/proc/{pid}/comm") as f:
        exe = f.read().rstrip("\n")
    names = thread_names(pid)
    return {tid: name for tid, name in names.items() if tid != pid and name == exe}, sorted(names.values())


def test_every_thread_of_a_working_host_has_a_name(headless_path, tmp_path):  # noqa: F811
    # Visible, scanning and receiving in a namespace of its own, with a file
    # large enough for the describe's own hashing threads.
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(40 * 1024 * 1024)
    with on_segment(headless_path, tmp_path, "pn80", ("a",)) as (made, _):
        (a,) = made
        a.ok("read_file_meta", {"localPath": str(big), "blockSize": 0})
        a.ok("set_download_dir", {"path": str(tmp_path / "downloads")})
        a.ok("set_nearby_visible", {"visible": True, "timeoutSecs": 0})
        a.ok("start_nearby_discovery")
        a.ok("start_receiver")
        a.ok("list_unified_devices")
        a.ok("debug_snapshot")
        unnamed, names = unnamed_threads(a.host.proc.pid)
        assert not unnamed, f"threads without a name: {sorted(unnamed)} of {names}"

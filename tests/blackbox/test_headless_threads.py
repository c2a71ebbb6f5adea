"""The threads of a running pn-headless, read from /proc: the offload pool's
ceiling under a burst of calls."""

import hashlib
import os
import threading
import time

from headless import headless, headless_env, headless_path  # noqa: F401 (fixtures)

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


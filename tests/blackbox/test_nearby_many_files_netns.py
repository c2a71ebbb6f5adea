"""A paired nearby send of many small files between two processes in two
network namespaces, run to its end: every file lands byte-identical, each
once. Sessions of a few hundred files and more used to stop part way ("timeout
waiting committed offset" at the sender, freed memory touched at the
receiver), and a session of more files than the receiver's soft limit of
open files (often 1024) failed at its prepare. PN_MANY_FILES sets the count
(the manual check runs 2000 or 4096). Needs root for `ip netns`."""

import hashlib
import os
import random
import resource
import time


from paired_send import paired, run_send, two_host_link

COUNT = int(os.environ.get("PN_MANY_FILES", "600"))


many_link = two_host_link("pn41m")


def test_a_session_of_many_small_files_runs_to_its_end_byte_identical(many_link, tmp_path, pnctl_path, pnctl_json):
    a, b = paired(pnctl_path, pnctl_json, tmp_path, many_link)
    src = tmp_path / "outbox"
    src.mkdir()
    rng = random.Random(41)
    files, digests = [], {}
    for i in range(COUNT):
        f = src / f"small {i:04d}.bin"
        body = rng.randbytes(rng.randrange(1024, 8192))
        f.write_bytes(body)
        files.append(f)
        digests[f.name] = hashlib.sha256(body).hexdigest()
    # Both programs start with a soft limit of open files below the count;
    # the receiver holds every offered file open until it is saved.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, max(256, COUNT // 2)), hard))
    try:
        started = time.monotonic()
        tx, rc, rx, rx_err, downloads = run_send(pnctl_path, many_link, a, b, files, tmp_path,
                                                 timeout=60 + COUNT // 4)
        seconds = time.monotonic() - started
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    failed = tx.events("failed") + tx.events("open_failed") + tx.events("session_failed")
    assert rc == 0, (failed, len(tx.events("file_completed")), tx.stderr[-30:], rx_err[-3000:])
    print(f"{COUNT} files in {seconds:.1f} s")
    assert len(tx.events("file_completed")) == COUNT
    assert len({e["file_id"] for e in tx.events("file_completed")}) == COUNT
    assert len([e for e in rx.all if e["event"] == "file_saved"]) == COUNT, rx.all[-5:]
    # The receiver's partial folder goes with the receiver: nothing but the files is left.
    assert not (downloads / ".pellun-partial").exists(), sorted(p.name for p in (downloads / ".pellun-partial").iterdir())
    got = {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in downloads.iterdir()}
    assert got == digests

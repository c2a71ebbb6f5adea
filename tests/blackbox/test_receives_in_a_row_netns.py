"""A hundred receives in a row by one receiver, in network namespaces: each
file lands whole, and afterwards the receiver holds no descriptor on a saved
file and nothing of the ended sessions is left in the download folder's
partial folder. Needs root for `ip netns`."""

import os
import time

from paired_send import digest, paired, random_file, start_receiver, start_send, two_host_link

link = two_host_link("pn45n")

RECEIVES = int(os.environ.get("PN45_RECEIVES", "100"))


def open_paths(pid):
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return out


def test_a_hundred_receives_in_a_row_leave_no_handle_behind(pnctl_path, pnctl_json, tmp_path, link):
    a, b = paired(pnctl_path, pnctl_json, tmp_path, link)
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    src_dir = tmp_path / "src"
    src_dir.mkdir()
    rx = start_receiver(pnctl_path, link[1], b, downloads)
    want = {}
    try:
        deadline = time.monotonic() + 900
        for n in range(RECEIVES):
            assert time.monotonic() < deadline, f"only {n} receives within the time bound"
            src = src_dir / f"f{n:03}.bin"
            want[src.name] = random_file(src, 4096 + n)
            tx = start_send(pnctl_path, link[0], a, b, [str(src)])
            rc = tx.finish(60)
            assert rc == 0, (n, tx.all, "".join(tx.stderr)[-3000:])
        # The receiver still runs: what it holds now is what it keeps.
        assert rx.proc.poll() is None
        held = [p for p in open_paths(rx.proc.pid) if p.startswith(str(downloads))]
        assert held == [], held
    finally:
        rx.stop()
    got = {p.name: digest(p) for p in downloads.iterdir() if p.is_file()}
    assert got == want
    assert sorted(p.name for p in downloads.iterdir()) == sorted(want)

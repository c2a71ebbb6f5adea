"""A large receive whose runtime directory is a small tmpfs: the partial
file lives in a hidden folder of the download folder, on its file system,
and the receive completes whole. Needs root for `ip netns` and mounts."""

import os
import subprocess
import threading

import pytest

from paired_send import digest, paired, random_file, start_receiver, start_send, two_host_link

link = two_host_link("pn45p")

SIZE = 1 << 30


@pytest.fixture
def small_runtime_dir(tmp_path):
    d = tmp_path / "runtime"
    d.mkdir(mode=0o700)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", str(d)], check=True)
    try:
        yield d
    finally:
        subprocess.run(["umount", "-l", str(d)], check=False)


def test_a_gibibyte_lands_through_a_partial_file_beside_its_destination(pnctl_path, pnctl_json, tmp_path, link,
                                                                       small_runtime_dir):
    a, b = paired(pnctl_path, pnctl_json, tmp_path, link)
    b = (b[0], {**b[1], "XDG_RUNTIME_DIR": str(small_runtime_dir)}, b[2])
    src = tmp_path / "big.bin"
    want = random_file(src, SIZE)
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    dev = os.stat(downloads).st_dev
    seen = []  # (path, device) of partial files met while the receive runs
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            for root, _, files in os.walk(downloads / ".pellun-partial"):
                for name in files:
                    if name.endswith(".part"):
                        try:
                            seen.append((os.path.join(root, name), os.stat(os.path.join(root, name)).st_dev))
                        except OSError:
                            pass
            stop.wait(0.5)

    rx = start_receiver(pnctl_path, link[1], b, downloads)
    watcher = threading.Thread(target=watch, daemon=True)
    try:
        watcher.start()
        tx = start_send(pnctl_path, link[0], a, b, [str(src)])
        rc = tx.finish(900)
        assert rc == 0, (tx.all, "".join(tx.stderr)[-3000:], "".join(rx.stderr)[-3000:])
    finally:
        stop.set()
        watcher.join(5)
        rx.stop()
    landed = downloads / "big.bin"
    assert landed.is_file() and landed.stat().st_size == SIZE
    assert digest(landed) == want
    assert seen, "no partial file was seen in the download folder's hidden folder"
    assert all(d == dev for _, d in seen), seen
    # Nothing went to the small runtime directory, and the hidden folder went with the last partial file.
    assert not [p for p in small_runtime_dir.rglob("*.part")]
    assert sorted(p.name for p in downloads.iterdir()) == ["big.bin"]

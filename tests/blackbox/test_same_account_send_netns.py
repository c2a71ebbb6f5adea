"""Two devices of one account, not paired, each in a network namespace of its
own on one bridged segment: A sends with `pnctl send-run` to B's `pnctl
recv-run`. A's send ladder opens the LAN anchor, runs the certificate key
exchange, seals the anchor, exchanges candidates, offers the files and, once
B accepts, uploads them; they land byte-identical and both histories hold
the transfer. Needs root for `ip netns`."""

import hashlib
import json
import os
from pathlib import Path


from identity_files import device_env
from paired_send import run_send, two_host_link

SEED = bytes([0x6D] * 32)


link = two_host_link("pn5sa")


def created(pnctl_json, tmp_path, name):
    """A device of the test's account: (data dir, environment, device id), and its identity."""
    home = tmp_path / f"{name}-home"  # each device on its own machine
    home.mkdir()
    env = device_env(home)
    info = pnctl_json("identity-create", str(tmp_path / name), SEED.hex(), name, "desktop", env=env)
    return (str(tmp_path / name), env, info["device_id"]), info


def test_a_device_of_the_account_receives_files_without_pairing(link, tmp_path, pnctl_path, pnctl_json):
    a, _ = created(pnctl_json, tmp_path, "a")
    b, b_info = created(pnctl_json, tmp_path, "b")
    # A knows B from the account's roster, not from a pairing.
    pnctl_json("roster-add-cert", a[0], b_info["cert_body"], b_info["cert_sig"], env=a[1])

    src = tmp_path / "outbox"
    src.mkdir()
    files = []
    for name, size in (("one \u00e9 \u2603.bin", 3 * 65536 + 17), ("empty.txt", 0), ("two.bin", 1_500_001)):
        f = src / name
        f.write_bytes(os.urandom(size))
        files.append(f)

    tx, rc, rx, rx_err, downloads = run_send(pnctl_path, link, a, b, files, tmp_path)
    assert rc == 0, (tx.all, tx.stderr[-30:], rx.all, rx_err[-3000:])
    opened = tx.events("opened")[0]["session_id"]
    assert [e["session_id"] for e in tx.events("completed")] == [opened]
    for f in files:
        got = downloads / f.name
        assert got.is_file(), sorted(p.name for p in downloads.iterdir())
        assert hashlib.sha256(got.read_bytes()).digest() == hashlib.sha256(f.read_bytes()).digest(), f.name
    assert sorted(e["session_id"] for e in rx.all if e["event"] == "file_saved") == [opened] * len(files)

    # One record on each side, for the same session.
    for side, direction, peer in ((a, "send", b[2]), (b, "recv", a[2])):
        records = json.loads((Path(side[0]) / "transfer_history.json").read_text())["records"]
        assert [(r["id"], r["direction"], r["status"], r["peer_device_id"]) for r in records] == \
            [(opened, direction, "completed", peer)], records

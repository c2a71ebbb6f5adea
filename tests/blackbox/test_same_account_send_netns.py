"""Two devices of one account, not paired, each in a network namespace of its
own on one bridged segment: A sends with `pnctl send-run` to B's `pnctl
recv-run`. A's send ladder opens the LAN anchor, runs the certificate key
exchange, seals the anchor, exchanges candidates, offers the files and, once
B accepts, uploads them; they land byte-identical and both histories hold
the transfer. A ladder of the LAN rung and then the server rung, without
a signalling server: the LAN rung carries a gibibyte; with nobody at B's
control port the walk reaches the server rung and skips it with its reason.
Needs root for `ip netns`."""

import hashlib
import json
import os
from pathlib import Path


from identity_files import device_env
from paired_send import digest, random_file, run_send, start_send, two_host_link

SEED = bytes([0x6D] * 32)


link = two_host_link("pn5sa")


def created(pnctl_json, tmp_path, name):
    """A device of the test's account: (data dir, environment, device id), and its identity."""
    home = tmp_path / f"{name}-home"  # each device on its own machine
    home.mkdir()
    env = device_env(home)
    info = pnctl_json("identity-create", str(tmp_path / name), SEED.hex(), name, "desktop", env=env)
    return (str(tmp_path / name), env, info["device_id"]), info


def account_pair(pnctl_json, tmp_path):
    """A and B of one account; A knows B from the account's roster, not from a pairing."""
    a, _ = created(pnctl_json, tmp_path, "a")
    b, b_info = created(pnctl_json, tmp_path, "b")
    pnctl_json("roster-add-cert", a[0], b_info["cert_body"], b_info["cert_sig"], env=a[1])
    return a, b


def history(side):
    """(id, direction, status, peer) of every record in a device's transfer history."""
    path = Path(side[0]) / "transfer_history.json"
    if not path.exists():
        return []
    return [(r["id"], r["direction"], r["status"], r["peer_device_id"])
            for r in json.loads(path.read_text())["records"]]


def test_a_device_of_the_account_receives_files_without_pairing(link, tmp_path, pnctl_path, pnctl_json):
    a, b = account_pair(pnctl_json, tmp_path)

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
        assert history(side) == [(opened, direction, "completed", peer)]


# The ladder's own lines on A's log, as the sender writes them.
SKIPPED = "send ladder: rung SKIPPED \u2014 it does not apply to this peer"
NOT_OPENED = "send ladder: rung would not OPEN \u2014 falling through"
TRYING = "send ladder: trying the next rung"
CARRIED = "send ladder: this rung carried the send"
NO_SIGNAL = "server: no signal server configured"


def ladder_lines(tx):
    return [line.rstrip("\n") for line in tx.stderr if "pn::svc::nearby send ladder:" in line]


def test_the_server_rung_without_a_signal_server_is_skipped_with_its_reason(link, tmp_path, pnctl_path, pnctl_json):
    # B runs no receiver: the LAN rung does not open, and the walk reaches
    # the server rung, which does not apply without a signalling server.
    a, b = account_pair(pnctl_json, tmp_path)
    f = tmp_path / "note.txt"
    f.write_bytes(b"nobody listens\n")
    tx = start_send(pnctl_path, link[0], a, b, [f], rungs="Lan,Server")
    assert tx.finish(60) == 1, (tx.all, tx.stderr[-30:])
    lines = ladder_lines(tx)
    tried = [line.split(" rung=")[1].split(" ")[0] for line in lines if TRYING in line]
    assert tried == ["Lan", "Server"], lines
    lan = [line for line in lines if NOT_OPENED in line and " rung=Lan " in line]
    skipped = [line for line in lines if SKIPPED in line]
    assert len(lan) == 1 and len(skipped) == 1, lines
    assert skipped[0].endswith(f" rung=Server why={NO_SIGNAL}"), skipped
    # One rung tried on a device with a route: the LAN rung's own error.
    [failed] = tx.events("open_failed")
    assert lan[0].endswith(f" error={failed['error']}"), (lan, failed)
    assert "192.168.79.2:53318" in failed["error"], failed
    summary = [line for line in tx.stderr if "send anchor ladder carried nothing" in line]
    assert len(summary) == 1 and f" tried=1 skipped={NO_SIGNAL} " in summary[0], summary
    assert history(a) == []


GIB = 1024 * 1024 * 1024


def test_a_gibibyte_goes_over_the_lan_rung_of_a_lan_then_server_ladder(link, tmp_path, pnctl_path, pnctl_json):
    a, b = account_pair(pnctl_json, tmp_path)
    src = tmp_path / "outbox"
    src.mkdir()
    big = src / "gibibyte.bin"
    sent = random_file(big, GIB)

    tx, rc, rx, rx_err, downloads = run_send(pnctl_path, link, a, b, [big], tmp_path, timeout=600, rungs="Lan,Server")
    assert rc == 0, (tx.all[-10:], tx.stderr[-30:], rx.all[-10:], rx_err[-3000:])
    opened = tx.events("opened")[0]["session_id"]
    assert [e["session_id"] for e in tx.events("completed")] == [opened]
    # The first rung carried it; the server rung was never reached.
    lines = ladder_lines(tx)
    assert [line for line in lines if TRYING in line and " rung=Server " in line] == [], lines
    assert [line for line in lines if CARRIED in line and " rung=Lan " in line], lines
    got = downloads / big.name
    assert got.stat().st_size == GIB
    assert digest(got) == sent
    for side, direction, peer in ((a, "send", b[2]), (b, "recv", a[2])):
        assert history(side) == [(opened, direction, "completed", peer)]

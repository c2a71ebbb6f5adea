"""A hundred receives in a row by one receiver, in network namespaces: each
file lands whole, and afterwards the receiver holds no descriptor on a saved
file and nothing of the ended sessions is left in the download folder's
partial folder. Needs root for `ip netns`."""

import hashlib
import json
import os
import subprocess
import time

from cryptography.hazmat.primitives.asymmetric import ed25519

from identity_files import keys_of, pairing_records
from paired_send import B_ADDR, CONTROL_PORT, digest, paired, random_file, start_receiver, start_send, two_host_link
from seal_peer import b64url, bind, frame_key, open_frame, unb64url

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
            assert rc == 0, f"receive {n}: {tx.all}\n" + "".join(tx.stderr)[-3000:]
        # The receiver still runs: what it holds now is what it keeps.
        assert rx.proc.poll() is None
        held = [p for p in open_paths(rx.proc.pid) if p.startswith(str(downloads))]
        assert held == [], held
    finally:
        rx.stop()
    got = {p.name: digest(p) for p in downloads.iterdir() if p.is_file()}
    assert got == want
    assert sorted(p.name for p in downloads.iterdir()) == sorted(want)


# Each hello on a connection of its own, held open while the next goes out:
# one JSON list of the first lines back.
HELLOS = r"""
import json, socket, sys
out, held = [], []
for source, line in json.loads(sys.stdin.read()):
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30, source_address=(source, 0))
    held.append(s)
    s.sendall(line.encode() + b"\n")
    got = b""
    while b"\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    out.append(got.split(b"\n")[0].decode())
print(json.dumps(out))
"""

PER_HOST = 8  # the sessions one host (a /24) may hold


def test_one_host_holds_its_share_and_the_65th_live_session_is_refused_with_the_cap_code(pnctl_path, pnctl_json,
                                                                                         tmp_path, link):
    a, b = paired(pnctl_path, pnctl_json, tmp_path, link)
    (a_dir, a_env, _), (_, _, b_id) = a, b
    me = keys_of(a_dir, a_env)
    [record] = [r for r in pairing_records(a_dir, me["device_seed"]) if r["peer_id"] == b_id]
    eph = bytes(record["own_eph_pub"])
    tls_fp = hashlib.sha256(me["tls_cert_der"]).digest()
    signer = ed25519.Ed25519PrivateKey.from_private_bytes(me["device_seed"])
    # One host's share, one more from another of its addresses, seven more
    # hosts' shares (64 live in all) and one from a ninth host; each host an
    # address of a /24 of its own, the first two.
    sources = [f"10.79.{n}.2" for n in range(11, 20)]
    alias = "10.79.11.3"
    for addr in [*sources, alias]:
        subprocess.run(["ip", "netns", "exec", link[0], "ip", "addr", "add", f"{addr}/24", "dev", "pnlan0"], check=True)
    plan = [sources[0]] * PER_HOST + [alias] + [x for x in sources[1:8] for _ in range(PER_HOST)] + [sources[8]]
    refused_at = {PER_HOST: "share", len(plan) - 1: "cap"}
    sids = [os.urandom(16) for _ in plan]
    hellos = [[src, json.dumps({"type": "session-hello", "sessionId": sid.hex(), "deviceCert": "", "ephPub": b64url(eph),
                                "tlsCertFp": tls_fp.hex(), "ephSig": b64url(signer.sign(bind(sid, eph, tls_fp)))},
                               separators=(",", ":"))] for src, sid in zip(plan, sids)]
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    rx = start_receiver(pnctl_path, link[1], b, downloads)
    try:
        # Every session accepted stays live while its wire is open.
        out = subprocess.run(["ip", "netns", "exec", link[0], "python3", "-c", HELLOS, B_ADDR, str(CONTROL_PORT)],
                             input=json.dumps(hellos), capture_output=True, text=True, timeout=120)
    finally:
        rx_err = rx.stop()
    assert out.returncode == 0, (out.stderr, rx_err[-3000:])
    key = frame_key(bytes(record["pairing_key"]))
    acks = []
    for n, line in enumerate(json.loads(out.stdout)):
        assert line, (n, rx_err[-3000:])
        ack = json.loads(line)
        # Accepted sessions answer sealed; a refusal before the wire is
        # keyed may come plain.
        assert ack["type"] == "sealed" or n in refused_at, (n, ack)
        acks.append(json.loads(open_frame(key, unb64url(ack["frame"]))[2]) if ack["type"] == "sealed" else ack)
    assert [a["sessionId"] for a in acks] == [s.hex() for s in sids]
    for n, a in enumerate(acks):
        if n in refused_at:
            assert not a["accept"] and (a.get("reject") or {}).get("reason") == "too-many-sessions", (refused_at[n], a)
        else:
            assert a["accept"], (n, a)

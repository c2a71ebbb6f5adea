"""A paired device's certless session-hello as the opening line of a LAN
control connection: the receiver admits it and answers over a sealed
control wire, never in plaintext. The sender here is an independent client
written from the formats, holding alpha's keys read from alpha's own files
after a real pairing with beta. Needs root for `ip netns`."""

import json
import hashlib
import os
import subprocess

from cryptography.hazmat.primitives.asymmetric import ed25519

from identity_files import keys_of, pairing_records
from paired_send import B_ADDR, CONTROL_PORT, paired, start_receiver, two_host_link
from seal_peer import b64url, bind, unb64url

link = two_host_link("pn45h")

# One line out, the first line back (empty when the receiver closes first).
PEER = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
s.sendall(sys.argv[3].encode() + b"\n")
got = b""
while b"\n" not in got:
    chunk = s.recv(65536)
    if not chunk:
        break
    got += chunk
print(got.split(b"\n")[0].decode())
"""


def test_an_opening_line_certless_hello_is_answered_sealed(pnctl_path, pnctl_json, tmp_path, link):
    a, b = paired(pnctl_path, pnctl_json, tmp_path, link)
    (a_dir, a_env, _), (_, _, b_id) = a, b
    me = keys_of(a_dir, a_env)
    [record] = [r for r in pairing_records(a_dir, me["device_seed"]) if r["peer_id"] == b_id]
    eph = bytes(record["own_eph_pub"])  # the key the pairing authenticated for alpha's sessions
    tls_fp = hashlib.sha256(me["tls_cert_der"]).digest()
    sid = os.urandom(16)
    hello = json.dumps({
        "type": "session-hello",
        "sessionId": sid.hex(),
        "deviceCert": "",
        "ephPub": b64url(eph),
        "tlsCertFp": tls_fp.hex(),
        "ephSig": b64url(ed25519.Ed25519PrivateKey.from_private_bytes(me["device_seed"]).sign(bind(sid, eph, tls_fp))),
    }, separators=(",", ":"))

    downloads = tmp_path / "downloads"
    downloads.mkdir()
    rx = start_receiver(pnctl_path, link[1], b, downloads)
    try:
        out = subprocess.run(["ip", "netns", "exec", link[0], "python3", "-c", PEER, B_ADDR, str(CONTROL_PORT), hello],
                             capture_output=True, text=True, timeout=120)
    finally:
        rx_err = rx.stop()
    assert out.returncode == 0, (out.stderr, rx_err[-3000:])
    answer = json.loads(out.stdout) if out.stdout.strip() else None
    # Consent was given (the receiver answers every card); its acceptance
    # travels inside a control-seal frame, not as a plaintext session-ack.
    assert answer and answer["type"] == "sealed", (answer, rx_err[-3000:])
    assert unb64url(answer["frame"])[:3] == b"PS\x01", answer

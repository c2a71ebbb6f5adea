"""The sealed control frame, its receive path and the session key agreement,
against an independent implementation (tests/blackbox/seal_peer.py)."""

import hashlib
import json
import os
import socket
import subprocess

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric import x25519

from seal_peer import Device, b64url, carrier, check_hello, frame_key, open_frame, raw, seal, session_key, unb64url

PAUSE = b'{"type":"pause","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"}'
TIMEOUT = 20


def seal_open(pnctl_json, secret, own_direction, lines, context=b""):
    args = ["seal-open", secret.hex(), str(own_direction)] + ([context.hex()] if context else [])
    return pnctl_json(*args, input=("\n".join(lines) + "\n").encode())


def test_replay_window_over_the_receive_path(pnctl_json):
    secret, context = os.urandom(32), os.urandom(32)
    key = frame_key(secret, context)
    counters = [5, 3, 4, 4, 70, 6]
    out = seal_open(pnctl_json, secret, 0, [carrier(seal(key, 1, c, PAUSE)) for c in counters], context)
    got = [r["accepted"] for r in out["results"]]
    assert got == [True, True, True, False, True, False]
    assert out["results"][0]["line"] == PAUSE.decode()
    assert out["results"][3]["reason"] == (
        "verification failed: control-seal counter replay/reuse (already accepted)"
    )
    assert out["results"][5]["reason"] == (
        "verification failed: control-seal counter is below the anti-replay window (replay/reuse)"
    )
    assert out["metrics"]["control_seal.replays_rejected"] == 2


def test_frames_the_receive_path_refuses(pnctl_json):
    secret = os.urandom(32)
    key = frame_key(secret)
    good = seal(key, 1, 1, PAUSE)
    tampered = bytearray(good)
    tampered[20] ^= 1
    flipped = bytearray(good)
    flipped[3] = 0
    lines = [
        carrier(seal(key, 0, 9, PAUSE)),  # our own direction
        carrier(bytes(tampered)),
        carrier(bytes(flipped)),  # direction byte changed: the nonce no longer matches
        carrier(seal(frame_key(secret, b"other salt"), 1, 2, PAUSE)),
        json.dumps({"type": "sealed", "frame": b64url(good) + "="}),
        PAUSE.decode(),  # plaintext of a kind that must be sealed
        carrier(good),
    ]
    out = seal_open(pnctl_json, secret, 0, lines)
    reasons = [r.get("reason") for r in out["results"]]
    assert reasons[:6] == [
        "verification failed: control-seal frame direction is not the expected receive stream",
        "verification failed: control-seal AEAD verification failed",
        "verification failed: control-seal AEAD verification failed",
        "verification failed: control-seal AEAD verification failed",
        "sealed carrier frame is not valid base64",
        "plaintext 'pause' on sealed-required conn",
    ]
    assert [r["dropped_run"] for r in out["results"]] == [1, 2, 3, 4, 5, 6, 0]
    assert out["results"][6]["accepted"]
    assert out["metrics"]["control_seal.replays_rejected"] == 4
    assert out["metrics"]["control_seal.dropped_plaintext"] == 1


def test_frames_pnctl_seals_open_independently(pnctl_json):
    secret, context = os.urandom(32), b"\x01" * 32
    for direction, counter in ((0, 0), (1, 2**64 - 2)):
        out = pnctl_json("seal-frame", secret.hex(), str(direction), str(counter), context.hex(), input=PAUSE)
        assert "=" not in out["frame"] and "+" not in out["frame"] and "/" not in out["frame"]
        assert json.loads(out["line"]) == {"type": "sealed", "frame": out["frame"]}
        frame = unb64url(out["frame"])
        assert len(frame) == len(PAUSE) + 28
        assert open_frame(frame_key(secret, context), frame) == (direction, counter, PAUSE)
        with pytest.raises(InvalidTag):
            open_frame(frame_key(secret), frame)


def run_python_peer(conn, device, pnctl_account_pub, initiator):
    """Speaks the exchange on one accepted connection; returns what it derived and saw."""
    conn.settimeout(TIMEOUT)
    reader = conn.makefile("rb")

    def send(obj):
        conn.sendall(json.dumps(obj, separators=(",", ":")).encode() + b"\n")

    def recv():
        line = reader.readline(1 << 20)
        assert line.endswith(b"\n"), "the peer closed the connection"
        return json.loads(line)

    if initiator:
        sid = os.urandom(16)
        eph, members = device.hello_members(sid)
        send(dict({"type": "session-hello"}, **members, kex=True))
        ack = recv()
        assert ack["type"] == "session-ack" and ack["accept"] is True and ack["sessionId"] == sid.hex()
        peer_did, peer_eph = check_hello(ack, pnctl_account_pub)
    else:
        hello = recv()
        assert hello["type"] == "session-hello" and hello["kex"] is True
        peer_did, peer_eph = check_hello(hello, pnctl_account_pub)
        sid = bytes.fromhex(hello["sessionId"])
        eph, members = device.hello_members(sid)
        send({"type": "session-ack", "sessionId": members["sessionId"], "deviceCert": members["deviceCert"],
              "ephPub": members["ephPub"], "accept": True, "tlsCertFp": members["tlsCertFp"],
              "ephSig": members["ephSig"]})

    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(peer_eph))
    key = session_key(shared, sid, raw(eph.public_key()), peer_eph)
    fkey = frame_key(key)
    ours = 1 if device.device_pub > peer_did else 0
    reply = ('{"type":"pause","sessionId":"%s"}' % sid.hex()).encode()
    if initiator:
        send({"type": "sealed", "frame": b64url(seal(fkey, ours, 0, reply))})
    got = recv()
    assert got["type"] == "sealed"
    direction, counter, plaintext = open_frame(fkey, unb64url(got["frame"]))
    assert direction == 1 - ours
    if not initiator:
        send({"type": "sealed", "frame": b64url(seal(fkey, ours, 0, reply))})
    return {"session_key": key.hex(), "session_id": sid.hex(), "received": plaintext.decode(), "sent": reply.decode()}


@pytest.mark.parametrize("pnctl_role", ["initiator", "responder"])
def test_session_hello_key_agreement_over_loopback_tcp(pnctl_path, pnctl_role):
    python = Device("python")
    ours = Device("pnctl")  # pnctl's account and device keys; pnctl builds its certificate itself
    with socket.create_server(("127.0.0.1", 0)) as server:
        server.settimeout(TIMEOUT)
        port = server.getsockname()[1]
        proc = subprocess.Popen(
            [pnctl_path, "session-kex", pnctl_role, str(port), ours.account_seed.hex(), ours.device_seed.hex(),
             ours.tls_fp.hex(), python.account_pub.hex()],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        try:
            conn, _ = server.accept()
            with conn:
                seen = run_python_peer(conn, python, ours.account_pub, initiator=pnctl_role == "responder")
            out, err = proc.communicate(timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert proc.returncode == 0, err.decode()
    got = json.loads(out)
    assert got["session_key"] == seen["session_key"]
    assert got["session_id"] == seen["session_id"]
    assert got["received"] == seen["sent"]
    assert seen["received"] == got["sent"]
    assert got["peer_device_id"] == hashlib.sha256(python.device_pub).hexdigest()


def test_session_hello_from_a_foreign_account_is_refused(pnctl_path):
    python, ours, stranger = Device("python"), Device("pnctl"), Device("stranger")
    with socket.create_server(("127.0.0.1", 0)) as server:
        server.settimeout(TIMEOUT)
        proc = subprocess.Popen(
            [pnctl_path, "session-kex", "responder", str(server.getsockname()[1]), ours.account_seed.hex(),
             ours.device_seed.hex(), ours.tls_fp.hex(), stranger.account_pub.hex()],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        try:
            conn, _ = server.accept()
            with conn:
                _, members = python.hello_members(os.urandom(16))
                conn.sendall(json.dumps(dict({"type": "session-hello"}, **members, kex=True)).encode() + b"\n")
                out, err = proc.communicate(timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert proc.returncode == 1
    assert b"cert aid does not match expected account pubkey" in err

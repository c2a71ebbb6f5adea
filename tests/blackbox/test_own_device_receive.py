"""A session of another device of this account, end to end against
`pnctl recv-run` over loopback: the certificate key exchange with
`"kex": true`, then the sealed conversation (candidates both ways, the
session-hello as rung, the acceptance), a file uploaded over the data plane
with the session key, saved byte-identical, and the peer's cancel. The
sender side is written here from the formats alone."""

import hashlib
import json
import os

import cbor2
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

from seal_peer import b64url, bind, carrier, frame_key, open_frame, raw, seal, unb64url
from test_nearby_receiver import Lines, OwnDevice, session_key, start_receiver


class SealedLines:
    def __init__(self, lines, key, own_direction):
        self.lines, self.key, self.direction, self.counter = lines, key, own_direction, 0

    def send(self, obj):
        plain = json.dumps(obj, separators=(",", ":")).encode()
        self.lines.sock.sendall(carrier(seal(self.key, self.direction, self.counter, plain)).encode() + b"\n")
        self.counter += 1

    def recv(self):
        line = self.lines.recv()
        if line is None:
            return None
        if line["type"] != "sealed":
            # The few kinds a sealed wire lets through plain.
            assert line["type"] in ("candidates", "unknown-peer", "probe-proof", "probe-ack"), line
            return line
        direction, _, plain = open_frame(self.key, unb64url(line["frame"]))
        assert direction != self.direction
        return json.loads(plain)


def next_event(proc, want, seen, max_lines=1000):
    for _ in range(max_lines):
        line = proc.stdout.readline()
        assert line, f"recv-run ended before a {want} event"
        event = json.loads(line)
        seen.append(event)
        if event["event"] == want:
            return event
    raise AssertionError(f"no {want} event in {max_lines} lines")


def test_an_own_device_kex_session_saves_a_file_byte_identical(pnctl, pnctl_path, tmp_path):
    proc, started = start_receiver(pnctl, pnctl_path, tmp_path)
    try:
        me = OwnDevice()
        sid = os.urandom(16)
        eph, hello = me.hello(sid)
        hello["kex"] = True
        wire = Lines(started["control_port"])
        wire.send(hello)
        ack = wire.recv()
        assert ack["type"] == "session-ack" and ack["accept"] is True, ack
        env = unb64url(ack["deviceCert"])
        n = int.from_bytes(env[:4], "big")
        cert = cbor2.loads(env[4 : 4 + n])
        their_eph = unb64url(ack["ephPub"])
        ed25519.Ed25519PublicKey.from_public_bytes(cert["did"]).verify(
            unb64url(ack["ephSig"]), bind(sid, their_eph, bytes.fromhex(ack["tlsCertFp"]))
        )
        key = session_key(eph.exchange(x25519.X25519PublicKey.from_public_bytes(their_eph)), sid, me.device_pub, cert["did"])
        # The receiver sends in direction 1 when its device key is the greater.
        theirs = 1 if cert["did"] > me.device_pub else 0
        sealed = SealedLines(wire, frame_key(key), 1 - theirs)

        sealed.send({"type": "candidates", "sessionId": sid.hex(), "candidates": []})
        reply = sealed.recv()
        assert reply["type"] == "candidates" and reply["sessionId"] == sid.hex()
        # The candidate names the control port: the sender dials it to probe the session.
        assert {"kind": "lan-host", "addr": f"127.0.0.1:{started['control_port']}"} in reply["candidates"]

        rung = {"type": "session-hello", "sessionId": sid.hex(), "deviceCert": "", "ephPub": b64url(raw(eph.public_key())),
                "tlsCertFp": me.tls_fp.hex(), "ephSig": ""}
        sealed.send(rung)
        accepted = sealed.recv()
        assert accepted["type"] == "session-ack" and accepted["accept"] is True and accepted["sessionId"] == sid.hex()

        payload = tmp_path / "photo one ü.bin"
        payload.write_bytes(os.urandom(3 * 65536 + 17))
        up = pnctl("lan-upload", f"https://127.0.0.1:{started['data_port']}", ack["tlsCertFp"], str(payload),
                   "--transfer-key", key.hex(), "--session-id", sid.hex(), "--session-pub",
                   raw(eph.public_key()).hex(), "--block-size", "65536", timeout=120)
        assert up.returncode == 0, up.stderr
        events = []
        saved = next_event(proc, "file_saved", events)
        assert saved["session_id"] == sid.hex()
        with open(saved["path"], "rb") as f:
            assert hashlib.sha256(f.read()).digest() == hashlib.sha256(payload.read_bytes()).digest()

        committed = [e["committed"] for e in events if e["event"] == "progress"]
        assert committed == sorted(committed) and committed[-1] == payload.stat().st_size
        assert os.path.basename(saved["path"]) == payload.name
        sealed.send({"type": "cancel", "sessionId": sid.hex(), "reason": "user"})
    finally:
        proc.stdin.close()
        proc.wait(timeout=20)

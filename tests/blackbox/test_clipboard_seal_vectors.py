"""Clipboard wire sealing: pnctl seals and opens bodies of each message kind;
this file recomputes the clip key, the associated data and the padding with
python3-cryptography and seals its own bodies for pnctl to open."""
import base64
import json
import os
import struct

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SESSION_KEY = bytes(range(1, 33))
CLIP_ID = "00112233445566778899aabbccddeeff"
ORIGIN = "ab" * 32
REQUESTER = "cd" * 32
TS = 1_750_000_123_456


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def unb64u(s):
    assert "=" not in s
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def clip_key():
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"pn/clipboard/v1").derive(SESSION_KEY)


def aad(kind, ts=TS, clip_id=CLIP_ID):
    if kind == "update":
        return b"pn/clipboard/v1\0" + clip_id.encode() + b"\0" + ORIGIN.encode() + b"\0" + struct.pack(">q", ts)
    if kind == "fetch":
        return b"pn/clipboard/fetch/v1\0" + clip_id.encode() + b"\0" + REQUESTER.encode()
    if kind == "pull":
        return b"pn/clipboard/pull/v1\0" + REQUESTER.encode()
    return b"pn/clipboard/pull-reply/v1\0" + REQUESTER.encode()


def request(kind, body=b"", **extra):
    req = {"key": SESSION_KEY.hex(), "kind": kind, "clip_id": CLIP_ID, "origin_device": ORIGIN, "ts_ms": TS,
           "requester": REQUESTER, "body_hex": body.hex()}
    req.update(extra)
    return req


def expected_padded(n):
    n += 4
    if n >= 65537:
        return -(-n // 65536) * 65536
    t = 256
    while t < n:
        t *= 2
    return t


@pytest.fixture
def seal(pnctl_json):
    return lambda req: pnctl_json("clipboard-seal", input=json.dumps(req).encode())


@pytest.fixture
def open_(pnctl_json):
    return lambda req: pnctl_json("clipboard-open", input=json.dumps(req).encode())


@pytest.mark.parametrize("kind", ["update", "fetch", "pull", "pull-reply"])
def test_each_kind_seals_under_the_clip_key_with_its_own_associated_data(seal, kind):
    body = b'{"kind":"text","text":"hi","files":null,"rel_paths":null}' if kind in ("update", "pull-reply") else b""
    out = seal(request(kind, body))
    assert out["clip_key"] == clip_key().hex()
    assert bytes.fromhex(out["aad"]) == aad(kind)
    assert "=" not in out["nonce"] and "=" not in out["sealed"]
    nonce = unb64u(out["nonce"])
    assert len(nonce) == 12
    padded = ChaCha20Poly1305(clip_key()).decrypt(nonce, unb64u(out["sealed"]), aad(kind))
    assert struct.unpack(">I", padded[:4])[0] == len(body)
    assert padded[4:4 + len(body)] == body
    assert padded[4 + len(body):] == bytes(len(padded) - 4 - len(body))
    # The same key under another kind's label does not open it.
    other = {"update": "fetch", "fetch": "pull", "pull": "pull-reply", "pull-reply": "pull"}[kind]
    with pytest.raises(Exception):
        ChaCha20Poly1305(clip_key()).decrypt(nonce, unb64u(out["sealed"]), aad(other))


@pytest.mark.parametrize("body_len,padded", [(0, 256), (252, 256), (253, 512), (65532, 65536), (65533, 131072),
                                             (200000, 262144)])
def test_padding_buckets(seal, body_len, padded):
    out = seal(request("update", b"x" * body_len))
    assert out["padded_len"] == padded == expected_padded(body_len)
    assert len(unb64u(out["sealed"])) == padded + 16


def test_an_empty_fetch_seals_to_272_bytes(seal):
    assert len(unb64u(seal(request("fetch"))["sealed"])) == 272


def python_sealed(kind, body, nonce=None, **aad_args):
    nonce = nonce if nonce is not None else os.urandom(12)
    padded = struct.pack(">I", len(body)) + body
    padded += bytes(expected_padded(len(body)) - len(padded))
    ct = ChaCha20Poly1305(clip_key()).encrypt(nonce[:12].ljust(12, b"\0"), padded, aad(kind, **aad_args))
    return nonce, ct


def test_a_body_sealed_here_opens_in_pnctl(open_):
    body = '{"kind":"text","text":"über","files":null,"rel_paths":null}'.encode()
    nonce, ct = python_sealed("update", body)
    out = open_(request("update", nonce=b64u(nonce), sealed=b64u(ct)))
    assert bytes.fromhex(out["body_hex"]) == body


@pytest.mark.parametrize("nonce_len", [11, 13])
def test_nonces_of_other_lengths_are_refused(open_, nonce_len):
    nonce, ct = python_sealed("fetch", b"", nonce=os.urandom(nonce_len))
    out = open_(request("fetch", nonce=b64u(nonce), sealed=b64u(ct)))
    assert out["error"] == "clipboard seal error: nonce must be 12 bytes"


def test_base64_padding_is_refused(open_):
    nonce, ct = python_sealed("fetch", b"")
    padded_nonce = base64.urlsafe_b64encode(nonce).decode() + "=="
    out = open_(request("fetch", nonce=padded_nonce, sealed=b64u(ct)))
    assert out["error"].startswith("clipboard seal error: nonce b64: ")
    padded_ct = base64.urlsafe_b64encode(ct).decode()
    assert padded_ct.endswith("=")
    out = open_(request("fetch", nonce=b64u(nonce), sealed=padded_ct))
    assert out["error"].startswith("clipboard seal error: ciphertext b64: ")


def test_a_changed_timestamp_or_clip_id_fails_to_open(open_):
    nonce, ct = python_sealed("update", b'{"kind":"text"}')
    out = open_(request("update", nonce=b64u(nonce), sealed=b64u(ct), ts_ms=TS + 1))
    assert out["error"].startswith("clipboard seal error: aead open: ")
    nonce, ct = python_sealed("fetch", b"")
    out = open_(request("fetch", nonce=b64u(nonce), sealed=b64u(ct), clip_id="f" * 32))
    assert out["error"].startswith("clipboard seal error: aead open: ")

"""The device-certificate body, byte for byte against python3-cbor2."""

import json
import os

import cbor2
import pytest

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def body(name="laptop", enrolled=1_700_000_000_000, v=1):
    return {"v": v, "aid": os.urandom(32), "did": os.urandom(32), "name": name, "type": "desktop", "enrolled": enrolled}


def encode(pnctl, b):
    doc = dict(b, aid=b["aid"].hex(), did=b["did"].hex())
    return pnctl("cert-body-encode", input=json.dumps(doc).encode()).stdout.decode().strip()


def decode(pnctl, raw):
    return pnctl("cert-body-decode", "-", input=raw.hex().encode(), check=False)


# Head sizes of one, two, three and five bytes for the name; every integer
# head form for enrolled, both signs.
CASES = [(n, 1_700_000_000_000) for n in (0, 1, 23, 24, 255, 256, 65535, 65536)] + [
    (5, e) for e in (0, -1, 23, 24, -24, -25, 2**32, -(2**32) - 1, I64_MAX, I64_MIN)
]


@pytest.mark.parametrize("name_len,enrolled", CASES)
def test_writer_is_the_deterministic_encoding(pnctl, name_len, enrolled):
    b = body("é" * (name_len // 2) + "x" * (name_len % 2), enrolled)
    ours = encode(pnctl, b)
    assert ours == cbor2.dumps(b).hex()
    assert ours == cbor2.dumps(b, canonical=True).hex()
    back = json.loads(decode(pnctl, bytes.fromhex(ours)).stdout)
    assert back == dict(b, aid=b["aid"].hex(), did=b["did"].hex())


def test_reader_takes_any_key_order_and_non_shortest_heads(pnctl):
    b = body()
    shuffled = dict(reversed(list(b.items())))
    got = json.loads(decode(pnctl, cbor2.dumps(shuffled)).stdout)
    assert got["name"] == "laptop" and got["enrolled"] == b["enrolled"]
    # "v" as a two-byte head for 1 (0x18 0x01): accepted.
    raw = bytearray(cbor2.dumps(b))
    at = raw.index(b"\x61v\x01") + 2
    raw[at : at + 1] = b"\x18\x01"
    assert json.loads(decode(pnctl, bytes(raw)).stdout)["v"] == 1


@pytest.mark.parametrize(
    "doc,error",
    [
        (lambda b: [1, 2], "expected CBOR map"),
        (lambda b: dict(b, extra=1), "CertBody CBOR must have 6 fields, got 7"),
        (lambda b: dict(b, v=256), "integer out of u8 range"),
        (lambda b: dict(b, v=-1), "expected unsigned CBOR integer"),
        (lambda b: dict(b, aid=b["aid"][:31]), "expected 32-byte bstr, got 31"),
        (lambda b: dict(b, did="text"), "expected CBOR byte string"),
        (lambda b: dict(b, name=b"bytes"), "expected CBOR text string"),
        (lambda b: dict(b, enrolled=2**63), "integer out of i64 range"),
        (lambda b: dict(b, enrolled=-(2**63) - 1), "negative integer out of i64 range"),
        (lambda b: dict(b, enrolled=1.5), "expected CBOR integer"),
        (lambda b: {("typ" if k == "type" else k): v for k, v in b.items()}, 'unexpected CertBody key "typ"'),
        (lambda b: {(1 if k == "v" else k): v for k, v in b.items()}, "expected CBOR text string"),
    ],
)
def test_read_failures(pnctl, doc, error):
    proc = decode(pnctl, cbor2.dumps(doc(body())))
    assert proc.returncode == 1
    assert proc.stderr.decode().strip() == "protocol error: " + error


def test_framing_failures(pnctl):
    good = cbor2.dumps(body())
    cases = [
        (good + b"\x00", "trailing bytes after CertBody CBOR"),
        (good[:-1], "unexpected end of CBOR"),
        (good[: good.index(b"laptop") + 2], "CBOR length exceeds buffer"),
        (b"\xbf", "indefinite/reserved CBOR head"),
        (b"", "unexpected end of CBOR"),
    ]
    for raw, error in cases:
        proc = decode(pnctl, raw)
        assert proc.returncode == 1, raw
        assert proc.stderr.decode().strip() == "protocol error: " + error

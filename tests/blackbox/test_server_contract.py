"""The server contract's bytes against an independent canonical JSON writer
and Ed25519 (python3-cryptography)."""

import base64
import hashlib
import json
import os
import random

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r",
           "\u2028": "\\u2028", "\u2029": "\\u2029"}


def canon_text(s):
    out = []
    for ch in s:
        if ch in ESCAPES:
            out.append(ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def canon(v):
    """Canonical JSON written from its rules alone, as UTF-8 bytes."""
    if v is None:
        return b"null"
    if v is True:
        return b"true"
    if v is False:
        return b"false"
    if isinstance(v, int):
        return str(v).encode()
    if isinstance(v, float):
        return json.dumps(v).encode()
    if isinstance(v, str):
        return canon_text(v).encode()
    if isinstance(v, list):
        return b"[" + b",".join(canon(x) for x in v) + b"]"
    keys = sorted(v, key=lambda k: k.encode())
    return b"{" + b",".join(canon_text(k).encode() + b":" + canon(v[k]) for k in keys) + b"}"


ALPHABET = ["a", "b", "B", "Z", "_", "/", "~", "\x7f", "é", "ü", "\u2028", "\u2029", "\u202a", "€", "😀", '"', "\\",
            "\x00", "\x01", "\x08", "\t", "\n", "\x0b", "\x0c", "\r", "\x1f", " "]


def gen_text(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6)))


def gen_value(rng, depth=0):
    kind = rng.randint(0, 9 if depth < 3 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice([0, -1, 1, 2**63 - 1, -(2**63), 2**64 - 1, rng.randint(-(2**40), 2**40)])
    if kind == 3:
        # Doubles whose shortest form python's repr gives in the same layout.
        return rng.choice([1.5, -0.25, 3.0, 0.1, 1234.5678, 637360.642421122, rng.uniform(-1e6, 1e6),
                           rng.uniform(-1, 1), rng.uniform(0, 1e14)])
    if kind <= 6:
        return gen_text(rng)
    if kind == 7:
        return [gen_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    obj = {}
    for _ in range(rng.randint(0, 6)):
        # Keys that share prefixes and differ in case, so the byte order shows.
        key = rng.choice(["", "a", "ab", "abc", "B", "b", "é", "ü", "\u2028"]) + gen_text(rng)[:2]
        obj[key] = gen_value(rng, depth + 1)
    return obj


def test_canonical_json_of_generated_objects(pnctl_json):
    rng = random.Random(7)
    values = [gen_value(rng) for _ in range(400)]
    values += [{"v": 1, "ts": 2, "path": "/x"}, {"ab": 1, "a": 2}, {"b": 1, "B": 2}, "\u2028", "é/"]
    for ascii_only in (True, False):
        got = pnctl_json("canonical-json", input=json.dumps(values, ensure_ascii=ascii_only).encode())
        assert len(got) == len(values)
        for v, hex_bytes in zip(values, got):
            assert bytes.fromhex(hex_bytes) == canon(v), v
    assert bytes.fromhex(got[-5]) == b'{"path":"/x","ts":2,"v":1}'


def test_canonical_json_refuses_a_repeated_key(pnctl):
    proc = pnctl("canonical-json", input=b'[{"a":1,"a":2}]', check=False)
    assert proc.returncode == 2 and b"repeated key" in proc.stderr


def raw(public_key):
    return public_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def test_a_signed_request_verifies_over_the_message(pnctl_json):
    seed = os.urandom(32)
    key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    account_id = hashlib.sha256(os.urandom(32)).hexdigest()
    body = {"sig": "ignored", "escrow": {"blob": "AAAA", "version": 3}, "note": "é\u2028\n"}
    got = pnctl_json("sign-request", account_id, "-", "PUT", "/api/v1/recovery/escrow", "1700000123", seed.hex(),
                     input=json.dumps(body).encode())
    digest = hashlib.sha256(canon({k: v for k, v in body.items() if k != "sig"})).hexdigest()
    assert got["body_sha256"] == digest
    message = canon({"account_id": account_id, "body_sha256": digest, "method": "PUT",
                     "path": "/api/v1/recovery/escrow", "ts": 1700000123, "v": 1})
    assert got["message"].encode() == message
    sig = base64.b64decode(got["signature"], validate=True)
    assert len(got["signature"]) == 88 and got["signature"].endswith("==")
    key.public_key().verify(sig, message)

    got = pnctl_json("sign-request", account_id, "", "GET", "/api/v1/roster", "-5", seed.hex())
    message = canon({"account_id": account_id, "body_sha256": "", "method": "GET", "path": "/api/v1/roster",
                     "ts": -5, "v": 1})
    key.public_key().verify(base64.b64decode(got["signature"]), message)


class Account:
    def __init__(self):
        self.key = ed25519.Ed25519PrivateKey.generate()
        self.pub = raw(self.key.public_key())
        self.id = hashlib.sha256(self.pub).hexdigest()

    def served(self, payload):
        return {"payload": payload, "sig": base64.b64encode(self.key.sign(canon(payload))).decode()}


def cert_payload(acct):
    device = raw(ed25519.Ed25519PrivateKey.generate().public_key())
    return {"account_id": acct.id, "device_id": hashlib.sha256(device).hexdigest(),
            "device_pubkey": base64.b64encode(device).decode(), "enrolled_at": 1700000000, "name": "Ann's \"laptop\"",
            "type": "desktop", "v": 1}


def verify(pnctl, kind, key, text):
    proc = pnctl("verify-served", kind, key.hex(), input=text.encode(), check=False)
    return proc.returncode, json.loads(proc.stdout)


def test_server_signed_records_and_one_changed_byte(pnctl):
    acct, other = Account(), Account()
    cert = acct.served(cert_payload(acct))
    revocation = acct.served({"account_id": acct.id, "device_id": "ab" * 32, "revoked_at": 1700000500,
                              "roster_version": 12, "v": 1})
    for kind, record in (("cert", cert), ("revocation", revocation)):
        # The server's member order is its own: the signature is over the canonical bytes.
        shuffled = dict(reversed(list(record.items())))
        shuffled["payload"] = dict(reversed(list(record["payload"].items())))
        for text in (json.dumps(record), json.dumps(shuffled)):
            rc, out = verify(pnctl, kind, acct.pub, text)
            assert (rc, out["ok"]) == (0, True), out
        if kind == "cert":
            assert out["device_key"] == base64.b64decode(cert["payload"]["device_pubkey"]).hex()

        # One byte changed anywhere in the payload (keys, values, numbers): refused.
        text = json.dumps(record)
        start = text.index('"payload"') + len('"payload": ')
        end = text.index(', "sig"')
        tried = 0
        for at in range(start, end, max(1, (end - start) // 14)):
            changed = text[:at] + chr(ord(text[at]) ^ 1) + text[at + 1:]
            try:
                json.loads(changed)
            except ValueError:
                continue
            tried += 1
            rc, out = verify(pnctl, kind, acct.pub, changed)
            assert rc == 1 and out["kind"] == "CertInvalid", (changed, out)
            assert out["message"].startswith("server contract: "), out
        assert tried >= 8
        rc, out = verify(pnctl, kind, other.pub, text)
        assert (rc, out["message"]) == (1, "server contract: account id does not match public key")

    changed_name = json.loads(json.dumps(cert))
    changed_name["payload"]["name"] = "Ann's \"laptoq\""
    rc, out = verify(pnctl, "cert", acct.pub, json.dumps(changed_name))
    assert (rc, out["kind"], out["message"]) == (1, "CertInvalid", "server contract: signature verification failed")

    v2 = acct.served(dict(cert_payload(acct), v=2))
    assert verify(pnctl, "cert", acct.pub, json.dumps(v2))[1]["message"] == "server contract: unsupported version 2"
    # Every byte of the record is read: a NUL with junk after it, or a
    # byte-order mark before it, is refused.
    for text, said in ((json.dumps(cert) + "\x00junk", "NUL byte in the JSON text"),
                       ("\ufeff" + json.dumps(cert), "byte-order mark before the JSON text")):
        rc, out = verify(pnctl, "cert", acct.pub, text)
        assert (rc, out["ok"], out["kind"]) == (1, False, "CertInvalid"), out
        assert said in out["message"], out
    # A member of another name, beside the record's or its payload's, is
    # passed over: the signature covers the members named.
    extra = dict(cert, extra=1)
    extra["payload"] = dict(cert["payload"], note="x")
    rc, out = verify(pnctl, "cert", acct.pub, json.dumps(extra))
    assert rc == 0 and out["ok"], out
    twice = json.dumps(cert).replace('"sig": ', '"sig": "", "sig": ', 1)
    rc, out = verify(pnctl, "cert", acct.pub, twice)
    assert rc == 1 and out["kind"] == "CertInvalid" and "duplicate field `sig`" in out["message"], out

"""The peer Wi-Fi group passphrase against an independent reading of its
rule: 20 characters of the 57-letter alphabet, bytes of 228 and up skipped,
b mod 57 otherwise, 20 bytes at a time."""

import os
import random
import string
import subprocess

PNCTL = os.environ.get("PNCTL", "pnctl")

ALPHABET = ([c for c in string.ascii_lowercase if c != "l"] + [c for c in string.ascii_uppercase if c not in "IO"]
            + list("23456789"))


def reference(data):
    out = []
    for b in data:
        if b >= 228:
            continue
        out.append(ALPHABET[b % 57])
        if len(out) == 20:
            break
    return "".join(out) if len(out) == 20 else None


def run(data):
    return subprocess.run([PNCTL, "peer-wifi-passphrase", data.hex()], capture_output=True, text=True, timeout=30)


def test_passphrases_from_fixed_bytes_match_the_reference():
    assert len(ALPHABET) == 57
    rng = random.Random(11)
    cases = [bytes(range(20)), bytes([255] * 19 + [0]) + bytes(range(56, 76)), bytes([227, 228, 56, 57] * 10)]
    cases += [bytes(rng.randrange(256) for _ in range(20 * rng.randint(2, 4))) for _ in range(20)]
    for data in cases:
        want = reference(data)
        r = run(data)
        if want is None:
            assert r.returncode == 2 and "ran out" in r.stderr
        else:
            assert r.returncode == 0, r.stderr
            assert r.stdout.strip() == want, data.hex()

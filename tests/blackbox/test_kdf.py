"""Key derivation and MACs, byte for byte against python3-cryptography and RFC 5869."""

import hashlib
import hmac
import os

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

from merkle_ref import merkle_root

RFC5869 = [
    # (ikm, salt, info, length, prk, okm): test cases 1 to 3
    (
        "0b" * 22,
        "000102030405060708090a0b0c",
        "f0f1f2f3f4f5f6f7f8f9",
        42,
        "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865",
    ),
    (
        bytes(range(0x00, 0x50)).hex(),
        bytes(range(0x60, 0xB0)).hex(),
        bytes(range(0xB0, 0x100)).hex(),
        82,
        "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
        "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
        "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87",
    ),
    (
        "0b" * 22,
        "",
        "",
        42,
        "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8",
    ),
]


def out(pnctl, *args):
    return pnctl(*args).stdout.decode().strip()


@pytest.mark.parametrize("ikm,salt,info,length,prk,okm", RFC5869)
def test_rfc5869_vectors(pnctl, ikm, salt, info, length, prk, okm):
    assert out(pnctl, "hkdf-extract", salt, ikm) == prk
    assert out(pnctl, "hkdf-expand", prk, info, str(length)) == okm
    assert out(pnctl, "hkdf-expand32", prk, info) == okm[:64]


def test_hkdf_matches_cryptography_on_random_inputs(pnctl):
    for n in range(12):
        ikm, salt, info = os.urandom(n * 7 + 1), os.urandom(n * 5), os.urandom(n * 11)
        length = [1, 31, 32, 33, 64, 100, 255, 1000, 8160, 0, 2, 96][n]
        prk = out(pnctl, "hkdf-extract", salt.hex(), ikm.hex())
        assert prk == hmac.new(salt or bytes(32), ikm, hashlib.sha256).hexdigest()
        okm = out(pnctl, "hkdf-expand", prk, info.hex(), str(length))
        if length:
            ours = HKDF(algorithm=hashes.SHA256(), length=length, salt=salt or None, info=info).derive(ikm)
            assert okm == ours.hex()
            theirs = HKDFExpand(algorithm=hashes.SHA256(), length=length, info=info).derive(bytes.fromhex(prk))
            assert okm == theirs.hex()
        else:
            assert okm == ""


def test_expand_longer_than_255_blocks_is_refused(pnctl):
    proc = pnctl("hkdf-expand", "00" * 32, "", "8161", check=False)
    assert proc.returncode == 2


def test_hmac_and_labelled_key(pnctl):
    for key_len in (0, 1, 32, 64, 65, 200):
        key, data = os.urandom(key_len), os.urandom(key_len * 3)
        assert out(pnctl, "hmac-sha256", key.hex(), data.hex()) == hmac.new(key, data, hashlib.sha256).hexdigest()
    key, first, second = os.urandom(32), os.urandom(32), os.urandom(16)
    expected = hmac.new(key, b"pellun/ble-reconnect-opener/v1" + first + second, hashlib.sha256).hexdigest()
    assert out(pnctl, "labelled-key", key.hex(), first.hex(), second.hex()) == expected


def test_sha256_and_merkle_root(pnctl):
    data = os.urandom(1000)
    assert out(pnctl, "sha256", data.hex()) == hashlib.sha256(data).hexdigest()

    for n in (0, 1, 2, 3, 5, 8, 13):
        hs = [os.urandom(32) for _ in range(n)]
        assert out(pnctl, "merkle-root", *[h.hex() for h in hs]) == merkle_root(hs).hex()

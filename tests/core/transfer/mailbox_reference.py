"""An independent reader of a mailbox envelope (python3-cryptography): opens
block 0 with a recipient's X25519 secret and every data block, checks each
block hash and the whole-file SHA-256, and writes the plaintext. Given the
sending account's Ed25519 key, it also checks the proof after the sealed
metadata: u32be 65, version 1, the signature of
"pellun/mailbox-sender/v1" 00 || recipient key || block 0 from its wrap
record to the end of the sealed metadata.

usage: mailbox_reference.py BLOCK_DIR SECRET_HEX OUT_FILE [ACCOUNT_PUB_HEX]
exit 0 with the metadata as JSON on stdout; 2 when the secret does not open
block 0; 3 when a data block or a hash fails; 4 when the proof does not
verify."""

import hashlib
import json
import struct
import sys
from pathlib import Path

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

WRAP = b"pellun/mailbox-wrap/v1"
META = b"pellun/mailbox-meta/v1"
SENDER = b"pellun/mailbox-sender/v1\0"
ZERO_NONCE = bytes(12)


def file_key(key, file_id):
    return HKDFExpand(hashes.SHA256(), 32, b"pellun/file/v1" + file_id).derive(key)


def main():
    blocks_dir, secret_hex, out = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    secret = X25519PrivateKey.from_private_bytes(bytes.fromhex(secret_hex))
    own = secret.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    block0 = (blocks_dir / "0").read_bytes()
    (n,) = struct.unpack(">I", block0[:4])
    eph = block0[4:36]
    shared = secret.exchange(X25519PublicKey.from_public_bytes(eph))
    wrap_key = HKDF(hashes.SHA256(), 32, None, WRAP + eph + own).derive(shared)
    try:
        envelope_key = ChaCha20Poly1305(wrap_key).decrypt(ZERO_NONCE, block0[36:84], WRAP + own)
    except InvalidTag:
        print("unwrap failed")
        return 2
    (s,) = struct.unpack(">I", block0[84:88])
    assert n >= 84 + s and len(block0) >= 4 + n
    if len(sys.argv) > 4:
        proof = block0[88 + s:4 + n]
        if len(proof) != 69 or struct.unpack(">I", proof[:4])[0] != 65 or proof[4] != 1:
            print("no proof")
            return 4
        try:
            Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[4])).verify(
                proof[5:], SENDER + own + block0[4:88 + s])
        except InvalidSignature:
            print("proof does not verify")
            return 4
    meta_key = file_key(envelope_key, b"pnmbox-meta-v1\0\0")
    meta = json.loads(ChaCha20Poly1305(meta_key).decrypt(ZERO_NONCE, block0[88:88 + s], META))
    session_id, file_id = bytes.fromhex(meta["session_id"]), bytes.fromhex(meta["file_id"])
    key = file_key(envelope_key, file_id)
    count = len(meta["block_hashes"])
    full = hashlib.sha256()
    with open(out, "wb") as sink:
        for i in range(count):
            wire = (blocks_dir / str(i + 1)).read_bytes()
            (length,) = struct.unpack(">I", wire[:4])
            if length != len(wire) - 4:
                print("frame length %d of block %d" % (length, i))
                return 3
            plain_len = length - 16
            aad = session_id + file_id + struct.pack(">QBI", i, 1 if i == count - 1 else 0, plain_len)
            try:
                plain = ChaCha20Poly1305(key).decrypt(bytes(4) + struct.pack(">Q", i), wire[4:], aad)
            except InvalidTag:
                print("data block %d does not open" % i)
                return 3
            if hashlib.sha256(plain).hexdigest() != meta["block_hashes"][i] or (i < count - 1 and plain_len != meta["pb"]):
                print("data block %d hash or size" % i)
                return 3
            full.update(plain)
            sink.write(plain)
    if full.hexdigest() != meta["full_sha"]:
        print("full sha")
        return 3
    print(json.dumps({"keys": list(meta.keys()), "meta": meta}))
    return 0


if __name__ == "__main__":
    sys.exit(main())

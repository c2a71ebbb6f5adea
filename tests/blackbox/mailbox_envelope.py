"""A mailbox envelope written from the format alone (python3-cryptography),
for a sender the tests play: block 0 with the envelope key wrapped to the
recipient's X25519 key, the sealed metadata and, when a signer is given,
the sending account's proof after it (u32be 65, version 1, the Ed25519
signature of "pellun/mailbox-sender/v1" 00 || recipient key || block 0 from
the wrap record to the end of the sealed metadata); then the data blocks in
the in-band block frame."""

import hashlib
import json
import os
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

WRAP = b"pellun/mailbox-wrap/v1"
META = b"pellun/mailbox-meta/v1"
SENDER = b"pellun/mailbox-sender/v1\0"


def file_key(key, file_id):
    return HKDFExpand(hashes.SHA256(), 32, b"pellun/file/v1" + file_id).derive(key)


def envelope(data, recipient_pub, filename, mime="application/octet-stream", pb=4096, file_offset=0,
             assembled_sha="", from_device="", signer=None):
    """The wire blocks (block 0 first) of `data` for the 32-byte recipient
    key; `signer` an Ed25519 private key (the sending account's)."""
    key, session_id, file_id = os.urandom(32), os.urandom(16), os.urandom(16)
    chunks = [data[i:i + pb] for i in range(0, len(data), pb)]
    eph = X25519PrivateKey.generate()
    eph_pub = eph.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient_pub))
    wrap_key = HKDF(hashes.SHA256(), 32, None, WRAP + eph_pub + recipient_pub).derive(shared)
    wrapped = ChaCha20Poly1305(wrap_key).encrypt(bytes(12), key, WRAP + recipient_pub)
    meta = {"v": 1, "session_id": session_id.hex(), "file_id": file_id.hex(), "pb": pb, "file_size": len(data),
            "full_sha": hashlib.sha256(data).hexdigest(), "filename": filename, "mime": mime,
            "block_hashes": [hashlib.sha256(c).hexdigest() for c in chunks], "file_offset": file_offset,
            "assembled_sha": assembled_sha, "from_device": from_device}
    sealed = ChaCha20Poly1305(file_key(key, b"pnmbox-meta-v1\0\0")).encrypt(
        bytes(12), json.dumps(meta, separators=(",", ":")).encode(), META)
    content = eph_pub + wrapped + struct.pack(">I", len(sealed)) + sealed
    if signer is not None:
        content += struct.pack(">IB", 65, 1) + signer.sign(SENDER + recipient_pub + content)
    block0 = struct.pack(">I", len(content)) + content
    block0 += bytes(pb + 20 - len(block0))
    blocks = [block0]
    fk = file_key(key, file_id)
    for i, c in enumerate(chunks):
        aad = session_id + file_id + struct.pack(">QBI", i, 1 if i == len(chunks) - 1 else 0, len(c))
        body = ChaCha20Poly1305(fk).encrypt(bytes(4) + struct.pack(">Q", i), c, aad)
        blocks.append(struct.pack(">I", len(body)) + body)
    return blocks

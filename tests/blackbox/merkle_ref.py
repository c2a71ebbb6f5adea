"""The merkle root over block hashes, written from the format alone: leaves
SHA-256(0x00 || hash), nodes SHA-256(0x01 || left || right), an odd node
carried up unhashed, 32 zero bytes for no blocks."""

import hashlib


def merkle_root(block_hashes):
    if not block_hashes:
        return bytes(32)
    level = [hashlib.sha256(b"\x00" + h).digest() for h in block_hashes]
    while len(level) > 1:
        nxt = [hashlib.sha256(b"\x01" + level[i] + level[i + 1]).digest() for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            nxt.append(level[-1])
        level = nxt
    return level[0]

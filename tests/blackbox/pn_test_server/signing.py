"""The messages the routes check signatures over, beside the request
message of canonical.py: the mailbox block requests, the account key's
handle statements, the directory query and the set-primary statement."""

import binascii

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519

from .canonical import canonical
from .state import b64decode_strict


def block_message(method, path, item_id, block, body_sha256=None):
    def message(account_id, ts):
        m = {"account_id": account_id, "block": block, "item_id": item_id, "method": method, "path": path,
             "ts": ts, "v": 1}
        if body_sha256 is not None:
            m["body_sha256"] = body_sha256
        return canonical(m)
    return message


def query_message(path, query):
    def message(account_id, ts):
        return canonical({"account_id": account_id, "body_sha256": "", "method": "GET", "path": path,
                          "query": query, "ts": ts, "v": 2})
    return message


def handle_purpose(account_id, handle, purpose):
    return canonical({"account_id": account_id, "handle": handle, "purpose": purpose, "v": 1})


def set_primary(account_id, handle, ts):
    return canonical({"account_id": account_id, "handle": handle, "purpose": "set_primary", "ts": ts, "v": 2})


def account_signed(state, account_id, sig, message):
    """True when `sig` is the account key's signature over `message`."""
    with state.lock:
        pub = state.accounts.get(account_id) if isinstance(account_id, str) else None
    if pub is None or not isinstance(sig, str):
        return False
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(pub).verify(b64decode_strict(sig), message)
        return True
    except (binascii.Error, ValueError, InvalidSignature):
        return False

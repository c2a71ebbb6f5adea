"""Canonical JSON: compact, object members in ascending byte order of their
keys, the contract's string escapes, as UTF-8 bytes."""

import json

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r",
            "\u2028": "\\u2028", "\u2029": "\\u2029"}


def _text(s):
    out = []
    for ch in s:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def canonical(value):
    if value is None:
        return b"null"
    if value is True:
        return b"true"
    if value is False:
        return b"false"
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, float):
        return json.dumps(value).encode()
    if isinstance(value, str):
        return _text(value).encode()
    if isinstance(value, list):
        return b"[" + b",".join(canonical(v) for v in value) + b"]"
    keys = sorted(value, key=lambda k: k.encode())
    return b"{" + b",".join(_text(k).encode() + b":" + canonical(value[k]) for k in keys) + b"}"


def sync_pull_message(account_id, ts):
    """The message a sync pull signs: the path without its account segment."""
    return canonical({"account_id": account_id, "method": "GET", "path": "/api/v1/sync/fields", "ts": ts, "v": 1})


def request_message(account_id, body_sha256, method, path, ts):
    """The message a signed request signs."""
    return canonical({"account_id": account_id, "body_sha256": body_sha256, "method": method, "path": path,
                      "ts": ts, "v": 1})

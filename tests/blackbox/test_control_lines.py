"""Control lines through pnctl: the golden lines of every kind round-trip byte
for byte, and the reader takes any member order, spacing and null-for-absent
to the same canonical line."""

import json
import pathlib

DATA = pathlib.Path(__file__).parent / "data"
GOLDEN = ["control_lines_full.jsonl", "control_lines_bare.jsonl"]

KINDS = [
    "session-hello", "session-ack", "session-resume", "probe-proof", "probe-ack", "progress-query", "progress",
    "candidates", "unknown-peer", "mtu-adv", "seal-salt", "reconnect-hello", "reconnect-challenge",
    "reconnect-proof", "cancel", "pause", "resume", "paused", "resumed", "file-verified", "file-failed",
    "roster-sync", "profile-sync", "webrtc-offer", "webrtc-answer", "webrtc-ice", "sealed", "pair-state",
    "transfer-offer", "transfer-offer-respond", "clipboard-update", "clipboard-hello", "clipboard-fetch",
    "clipboard-pull", "clipboard-pull-reply", "transfer-seen", "peer-wifi-caps", "seed-epoch", "account-rotate",
    "peer-wifi-creds", "peer-wifi-forming", "peer-wifi-enable-request", "peer-wifi-enable-response", "friend-dial",
    "path-switch", "path-hold", "quick-share-end",
]


def golden_lines(name):
    return (DATA / name).read_bytes().decode("utf-8").splitlines()


def parse_all(pnctl, lines):
    payload = "".join(l.encode("utf-8").hex() + "\n" for l in lines).encode()
    out = pnctl("control-parse", "--hex", input=payload).stdout.decode("utf-8").splitlines()
    assert len(out) == len(lines)
    return [json.loads(o) for o in out]


def test_golden_files_hold_every_kind_in_order():
    for name in GOLDEN:
        pairs = [json.loads(l, object_pairs_hook=list) for l in golden_lines(name)]
        assert [p[0] for p in pairs] == [("type", k) for k in KINDS], name


def test_golden_lines_round_trip_byte_for_byte(pnctl):
    for name in GOLDEN:
        raw = (DATA / name).read_bytes()
        proc = pnctl("control-recode", input=raw)
        assert proc.stdout == raw, name


def _shuffle(value):
    """Members in reverse order with "type" last, recursively."""
    if isinstance(value, list) and value and isinstance(value[0], tuple):
        items = [(k, _shuffle(v)) for k, v in value]
        items.reverse()
        items.sort(key=lambda kv: kv[0] == "type")
        return items
    if isinstance(value, list):
        return [_shuffle(v) for v in value]
    return value


def _dump_pairs(value):
    if isinstance(value, list) and value and isinstance(value[0], tuple):
        return "{ " + " , ".join(json.dumps(k) + " :\t" + _dump_pairs(v) for k, v in value) + " }"
    if isinstance(value, list):
        return "[ " + " , ".join(_dump_pairs(v) for v in value) + " ]"
    return json.dumps(value, ensure_ascii=True)


def test_member_order_spacing_and_escapes_do_not_matter(pnctl):
    for name in GOLDEN:
        lines = golden_lines(name)
        # ASCII escapes for every non-ASCII character, spaces and tabs between tokens.
        variants = [" " + _dump_pairs(_shuffle(json.loads(l, object_pairs_hook=list))) + "\t" for l in lines]
        for original, result in zip(lines, parse_all(pnctl, variants)):
            assert result["outcome"] == "message", (original, result)
            assert result["line"] == original


def _drop_nulls(value):
    if isinstance(value, dict):
        return {k: _drop_nulls(v) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [_drop_nulls(v) for v in value]
    return value


def test_absent_reads_like_null(pnctl):
    lines = golden_lines("control_lines_bare.jsonl")
    stripped = [json.dumps(_drop_nulls(json.loads(l)), separators=(",", ":"), ensure_ascii=False) for l in lines]
    assert stripped != lines  # the bare file does carry null members
    for original, result in zip(lines, parse_all(pnctl, stripped)):
        assert result == {"outcome": "message", "type": json.loads(original)["type"], "line": original}


def test_unknown_kinds_are_told_apart_from_bad_lines(pnctl):
    newline = "control line must not contain a newline (one message per line)"
    cases = [
        ('{"type":"sent-by-a-newer-build","x":{"y":[1]}}', {"outcome": "unknown-kind"}),
        ('{"x":1,"type":"Pause"}', {"outcome": "unknown-kind"}),
        ('{"type":"sent-by-a-newer-build"}\n', {"outcome": "invalid", "kind": "Protocol", "message": newline}),
        ('{"type":"pause","sessionId":"x"}\r', {"outcome": "invalid", "kind": "Protocol", "message": newline}),
        ('{"type":"x","type":"x"}', None),
        ('{"type":7}', None),
        ('["pause","x"]', None),
        ("", None),
    ]
    for (line, expected), result in zip(cases, parse_all(pnctl, [c[0] for c in cases])):
        if expected is None:
            assert result["outcome"] == "invalid" and result["kind"] == "Protocol", (line, result)
            assert result["message"].startswith("control decode: "), (line, result)
        else:
            assert result == expected, line

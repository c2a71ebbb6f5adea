"""The error catalogue and code markers as the tool reports them."""

import json
import re

MARKER = re.compile(r" \[E-([0-9A-F]{4})\]\Z")


def test_catalogue_has_110_rows_with_server_rows_named(pnctl):
    rows = [json.loads(line) for line in pnctl("error-catalogue").stdout.splitlines()]
    assert len(rows) == 110
    codes = [r["code"] for r in rows]
    assert codes == sorted(set(codes))
    server = [r for r in rows if r["name"].startswith(("ServerApiError::", "errcode::"))]
    assert len(server) == 81
    for r in rows:
        assert r["description"] and r["title"] and r["hint"], r


def test_marker_parse_and_strip_follow_the_catalogue(pnctl, pnctl_json):
    rows = {json.loads(l)["code"]: json.loads(l) for l in pnctl("error-catalogue").stdout.splitlines()}
    # Every four-hex marker on an Internal error: it counts only for server rows.
    for code in list(rows) + [0x0000, 0x5FFF, 0xFFFF]:
        text = f"word [E-{code:04X}]"
        out = pnctl_json("error", "Internal", text)
        row = rows.get(code)
        is_server = row is not None and row["name"].startswith(("ServerApiError::", "errcode::"))
        assert out["code"] == (code if is_server else 0x1002), text
        expected_stripped = "internal error: word" if is_server else "internal error: " + text
        assert out["stripped"] == expected_stripped


def test_unknown_code_gives_default_row(pnctl_json):
    row = pnctl_json("error-lookup", "0x7777")
    assert row["name"] == ""
    assert row["description"] == "unknown code — this build has no row for it"

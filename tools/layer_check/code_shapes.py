#!/usr/bin/env python3
"""Shapes of code the tree keeps out, found by reading the sources.

  code_shapes.py <tree>

- A `co_await` in an operand that runs only on one branch: the second or
  third operand of `?:`, the right of `&&` or `||`. g++ 12 destroyed a
  temporary of such an operand twice; a plain `if` says the same.
- A call of `parts()` from the shell (src/) or the tools (tools/): a
  command reaches a service through a `CoreSession` verb or the service's
  own public verbs, never through the state it owns.
- A lazily started awaitable kept past the statement that makes it while a
  call in it was given a temporary for a reference or view parameter
  (lazy_awaits.py).

A rough reader (comments and literals blanked, statements cut at `;`, `{`,
`}` and the head of an `if`/`while`/`for`/`switch`), not a compiler.
Prints one line per find and exits 1 when there is any.
"""
import pathlib
import re
import sys

import lazy_awaits

SOURCES = (".hpp", ".cpp", ".h", ".cc", ".ipp")
AWAIT_ROOTS = ("core/src", "src", "tools", "tests", "bench")
PARTS_ROOTS = ("src", "tools")
HEADS = {"if", "while", "for", "switch", "catch"}
WORD_BEFORE = re.compile(r"([A-Za-z_]\w*)\s*$")
ELSE_DO = re.compile(r"(?:else|do)\b")
DECLARED = re.compile(r"\s*(?:[A-Za-z_]\w*|\(\))\s*=\s*$")
PARTS_CALL = re.compile(r"(?:\.|->)\s*parts\s*\(\s*\)")


TOKENS = re.compile(
    r'(?=[/"\'uULR])'  # only where a token may begin: much faster to scan
    r'(?:(?<![\w])(?:u8|u|U|L)?R"(?P<delim>[^(\s"]*)\(.*?\)(?P=delim)"'  # a raw string
    r'|//[^\n]*'
    r'|/\*.*?\*/'
    r'|"(?:[^"\\\n]|\\.)*"'
    r"|(?<![\w'])'(?:[^'\\\n]|\\.){1,8}')",
    re.S)


def blank(text):
    """The text with comments and the insides of string and character
    literals blanked, lines and columns kept."""
    def spaces(m):
        t = m.group(0)
        if t[0] in "\"'":
            return t[0] + re.sub(r"[^\n]", " ", t[1:-1]) + t[-1]
        return re.sub(r"[^\n]", " ", t)
    return TOKENS.sub(spaces, text)


def _opening(s, close, pair):
    """Index of the bracket that opens the one at `close`."""
    opener, closer = pair
    depth = 0
    for i in range(close, -1, -1):
        if s[i] == closer:
            depth += 1
        elif s[i] == opener:
            depth -= 1
            if depth == 0:
                return i
    return -1


def _word_before(s, at):
    """The identifier that ends just before `at` (spaces between), and where it begins."""
    j = at
    while j > 0 and s[j - 1] in " \t\n":
        j -= 1
    k = j
    while k > 0 and (s[k - 1].isalnum() or s[k - 1] == "_"):
        k -= 1
    return s[k:j], k


def _is_head(s, open_paren):
    """Whether the parenthesis at `open_paren` opens the head of a statement."""
    word, at = _word_before(s, open_paren)
    if word == "constexpr":
        word, _ = _word_before(s, at)
    return word in HEADS


def _enclosing_opener(s, at):
    """The unclosed `(` or `[` before `at`, or -1 at the statement's start."""
    i = at - 1
    while i >= 0:
        ch = s[i]
        if ch in ";{}":
            return -1
        if ch in ")]":
            i = _opening(s, i, "()" if ch == ")" else "[]") - 1
            continue
        if ch in "([":
            return i
        i -= 1
    return -1


def _left_context(s, at):
    """What of the full expression holding position `at` stands to its left
    and encloses it: bracketed groups closed before it and the operands
    beside it (after a comma) left out."""
    pieces = []
    end = at
    i = at - 1
    while i >= 0:
        ch = s[i]
        if ch in ";{}":
            break
        if ch in ")]":
            o = _opening(s, i, "()" if ch == ")" else "[]")
            if o < 0 or (ch == ")" and _is_head(s, o)):
                break
            pieces.append(s[i + 1:end])
            pieces.append(" () ")
            end, i = o, o - 1
            continue
        if ch == ",":
            pieces.append(s[i + 1:end])
            o = _enclosing_opener(s, i)
            if o < 0 or (s[o] == "(" and _is_head(s, o)):
                return "".join(reversed(pieces))
            end, i = o + 1, o
            continue
        if ch in "ed" and ELSE_DO.match(s, i) and (i == 0 or not (s[i - 1].isalnum() or s[i - 1] == "_")):
            i += 3 if s.startswith("else", i) else 1
            break
        i -= 1
    pieces.append(s[i + 1:end])
    return "".join(reversed(pieces))


def conditional_awaits(text):
    """(line, operator) of each `co_await` that runs on one branch only."""
    s = blank(text)
    found = []
    for m in re.finditer(r"\bco_await\b", s):
        before = _left_context(s, m.start())
        ops = []
        if "?" in before:
            ops.append("?:")
        for op in re.finditer(r"&&|\|\|", before):
            lead = before[:op.start()].rstrip()
            # `auto&& x = co_await ...` and `T&& x = ...` declare, they do not test.
            if (_word_before(lead, len(lead))[0] in ("auto", "const") or lead.endswith(">")
                    or DECLARED.match(before, op.end())):
                continue
            ops.append(op.group(0))
        if ops:
            found.append((s.count("\n", 0, m.start()) + 1, ops[0]))
    return found


def parts_calls(text):
    """Lines calling `parts()` on something."""
    s = blank(text)
    return [s.count("\n", 0, m.start()) + 1 for m in PARTS_CALL.finditer(s)]


def files_under(tree, roots):
    tree = pathlib.Path(tree)
    for root in roots:
        base = tree / root
        if base.is_dir():
            for p in sorted(base.rglob("*")):
                if p.suffix in SOURCES and p.is_file() and "node_modules" not in p.parts:
                    yield p


def check(tree):
    tree = pathlib.Path(tree)
    faults = []
    for p in files_under(tree, AWAIT_ROOTS):
        for line, op in conditional_awaits(p.read_text(errors="replace")):
            faults.append(f"{p.relative_to(tree)}:{line}: a co_await in an operand of `{op}`: "
                          "await into a named value first, then test it")
    blanked = {p: blank(p.read_text(errors="replace")) for p in files_under(tree, AWAIT_ROOTS)}
    places = lazy_awaits.reference_places((p.relative_to(tree), s) for p, s in blanked.items())
    for p, s in blanked.items():
        for line, why in lazy_awaits.lazy_awaits(s, places):
            faults.append(f"{p.relative_to(tree)}:{line}: an awaitable kept past its statement: {why}; "
                          "await it where it is made, name the argument first, or take it by value")
    for p in files_under(tree, PARTS_ROOTS):
        for line in parts_calls(p.read_text(errors="replace")):
            faults.append(f"{p.relative_to(tree)}:{line}: parts() of a service: "
                          "call a CoreSession verb or the service's own verb")
    return faults


def main(argv):
    if len(argv) != 1:
        print("usage: code_shapes.py <tree>", file=sys.stderr)
        return 2
    faults = check(argv[0])
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

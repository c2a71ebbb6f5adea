"""Lazily started awaitables that outlive what their calls were given.

A coroutine that returns an awaitable does not run until it is awaited; its
frame keeps reference, view and `initializer_list` parameters as they were
passed. When the call is awaited in the statement that makes it, its
temporaries live until the await ends. When the awaitable is kept for later
(a variable awaited in a later statement, a `||` race built first, a spawn
that runs it after the caller's statement), a temporary given to such a
parameter is dead by the time the body reads it. At -O0 the dead bytes
happened to stay; at -O2 their slot is reused (the LAN enrollment's accept
loop waited on garbage and its words never came).

Found here: a call kept that way, to a coroutine of the tree whose parameter
at that place takes a reference, a view, a span or an `initializer_list`,
given a braced list, a string literal or an expression that makes a new
object (a call or a construction); and a lambda coroutine with captures
called on the spot and kept (its captures live in the lambda, a temporary).
Asio's own `async_*` initiations copy their arguments and are left alone.

A rough reader like code_shapes (comments and literals blanked), with the
coroutines' parameters read from their declarations across the tree, every
overload of a name counted: a name some coroutine takes by reference at that
place is checked wherever it is called.
"""
import re

# A spawn runs the awaitable after the statement that hands it over.
SINK = re.compile(r"(?<!\w)(co_spawn|spawn|spawn_detached|spawn_tracked|push_back|emplace_back)\s*\(")
# `auto x = ...`, `auto x{...}`, `asio::awaitable<T> x = ...`.
KEPT = re.compile(r"(?:^|(?<=[;{}]))\s*(?:const\s+)?(?:auto|[\w:]+\s*<[^;{}()]*>|[\w:]+)\s+([A-Za-z_]\w*)\s*(=|\{)")
REF_PARAM = re.compile(r"&|\bspan\b|string_view|initializer_list|\b[A-Z]\w*(?:View|Span)\b")
NAMED = re.compile(r"^(?:std::(?:move|forward)\s*(?:<[^()]*>)?\s*\(.*\)|[*&]*\s*(?:this|[A-Za-z_][\w:]*)"
                   r"(?:\s*(?:\.|->)\s*[A-Za-z_]\w*|\s*\[[^\]]*\])*|-?[0-9][\w.']*|nullptr|true|false)$", re.S)
LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(?:\((?:[^()]|\([^()]*\))*\))?\s*(?:mutable\s*)?->\s*[^{;]*?awaitable<[^{;]*\{")
CALLEE = re.compile(r"((?:[A-Za-z_]\w*\s*(?:::|\.|->)\s*)*)([A-Za-z_]\w*)\s*(?:<[^;(){}]*>)?\s*\($")


def closing(s, at, pair):
    opener, closer = pair
    depth = 0
    for i in range(at, len(s)):
        if s[i] == opener:
            depth += 1
        elif s[i] == closer:
            depth -= 1
            if depth == 0:
                return i
    return -1


PAIRS = {"(": "()", "[": "[]", "{": "{}"}


def split_top(s):
    """The comma-separated parts of `s` outside any bracket."""
    parts, depth, cur = [], 0, []
    angle = 0
    for ch in s:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "<" and depth == 0:
            angle += 1
        elif ch == ">" and depth == 0 and angle:
            angle -= 1
        if ch == "," and depth == 0 and angle == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    if "".join(cur).strip():
        parts.append("".join(cur))
    return [p.strip() for p in parts]


def statement_end(s, at):
    i = at
    while i < len(s):
        ch = s[i]
        if ch in PAIRS:
            j = closing(s, i, PAIRS[ch])
            if j < 0:
                return len(s)
            i = j + 1
            continue
        if ch in ";}":
            return i
        i += 1
    return len(s)


def reference_places(sources):
    """{coroutine name: [(required, count, {index: parameter type}, where)]},
    the parameters taking a reference or a view, from the declarations in
    `sources` ((path, blanked text) pairs); an overload with none is kept
    too, so that a call matching it alone is not held to another's
    parameters. `where`: the declaring file's folders and stem, squashed."""
    places = {}
    for path, s in sources:
        where = {re.sub(r"[^a-z0-9]", "", part.lower()) for part in [*str(path).split("/")[:-1], _stem(path)]}
        for m in re.finditer(r"\bawaitable<", s):
            end = closing(s, m.end() - 1, "<>")
            if end < 0:
                continue
            decl = re.match(r"\s*(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)\s*\(", s[end + 1:])
            if not decl:
                continue
            open_at = end + decl.end()
            close = closing(s, open_at, "()")
            if close < 0:
                continue
            params = split_top(s[open_at + 1:close])
            required = sum(1 for p in params if "=" not in p)
            refs = {i: re.sub(r"=.*", "", p, flags=re.S) for i, p in enumerate(params)
                    if REF_PARAM.search(re.sub(r"=.*", "", p, flags=re.S))}
            places.setdefault(decl.group(1), []).append((required, len(params), refs, where))
    return places


# What a view of a temporary is made from: an owning object built on the spot.
OWNING = re.compile(r"^\{|\bstd::(?:string|vector|array|u8string)\b\s*(?:<[^;]*?>)?\s*[({]|\bfmt::format\s*\("
                    r"|\bto_(?:string|hex)\s*\(|\.str\s*\(\s*\)|\bencode\w*\s*\(")


def _temporary(arg, kind):
    """Whether `arg`, given to a parameter of type `kind`, leaves the frame
    holding something that dies with the statement."""
    arg = arg.strip()
    if not arg or NAMED.match(arg) or arg.startswith("*"):
        return False
    if "&" in kind:
        return True  # a reference binds any temporary
    if "initializer_list" in kind:
        return arg.startswith("{")  # the list's array lives for the statement
    # A view: dangerous only over an owning temporary (a literal lives on).
    return bool(OWNING.search(arg))


def _calls_at_top(expr):
    """(callee, argument text, lambda captures or None) of the calls `expr`
    is made of: itself, or the operands of a `||` / `&&` race."""
    out = []
    for part in re.split(r"\|\||&&", expr) if "(" in expr else []:
        part = part.strip()
        while part.startswith("(") and closing(part, 0, "()") == len(part) - 1:
            part = part[1:-1].strip()
        lam = LAMBDA.match(part)
        if lam:
            body_end = closing(part, lam.end() - 1, "{}")
            rest = part[body_end + 1:].strip() if body_end >= 0 else ""
            if rest.startswith("("):
                out.append(("<lambda>", rest[1:closing(rest, 0, "()")], lam.group(1).strip(), ""))
            continue
        if not part.endswith(")"):
            continue
        open_at = -1
        depth = 0
        for i in range(len(part) - 1, -1, -1):
            if part[i] == ")":
                depth += 1
            elif part[i] == "(":
                depth -= 1
                if depth == 0:
                    open_at = i
                    break
        head = CALLEE.search(part[:open_at + 1]) if open_at > 0 else None
        if head:
            out.append((head.group(2), part[open_at + 1:-1], None, re.sub(r"\s", "", head.group(1))))
    return out


def _outside_bodies(expr):
    """`expr` without what braces hold (a lambda's body awaits on its own)."""
    out, depth = [], 0
    for ch in expr:
        depth += ch == "{"
        if depth == 0:
            out.append(ch)
        depth -= ch == "}" and depth > 0
    return "".join(out)


def _stem(path):
    name = str(path).rsplit("/", 1)[-1]
    return name.split(".", 1)[0]


def _why(callee, args, captures, places, qualifier=""):
    if callee == "<lambda>":
        if captures:
            return "a lambda coroutine with captures, called on the spot: the lambda (and its captures) is a temporary"
        return None
    if callee.startswith("async_"):
        return None
    given = split_top(args)
    decls = places.get(callee, ())
    # `http::send(...)`, `UnifiedHub::run(...)`: the declarations where that name lives, when known.
    q = re.sub(r"[^a-z0-9]", "", qualifier.split("::")[-2].lower()) if qualifier.count("::") else ""
    if q and any(q in where for *_, where in decls):
        decls = [d for d in decls if q in d[3]]
    for required, count, refs, _ in decls:
        if not required <= len(given) <= count:
            continue
        for i, arg in enumerate(given):
            if i in refs and _temporary(arg, refs[i]):
                return (f"`{callee}` keeps its argument {i + 1} (`{' '.join(arg.split())[:40]}`) as "
                        f"`{' '.join(refs[i].split())[:50]}`")
    return None


# A function this file defines with another return type: `T name(...) {`.
PLAIN_DEF = re.compile(r"(?:^|(?<=[;{}]))\s*(?:(?:static|inline|constexpr|virtual)\s+)*([\w:]+(?:\s*<[^;{}()]*>)?[\s*&]+)"
                       r"(\w+)\s*\([^;{}]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?\{")


def file_places(s, places):
    """The tree's places with what this file declares itself taking the lead
    for its names: its own coroutines, and its own functions of another
    return type (a test's helper named as a core verb)."""
    own = reference_places([("", s)])
    plain = {m.group(2) for m in PLAIN_DEF.finditer(s)
             if not re.search(r"awaitable|\b(?:return|else|new|co_return|co_await|case)\b", m.group(1))}
    if not own and not plain:
        return places
    return {**{k: v for k, v in places.items() if k not in plain}, **own}


def lazy_awaits(s, places):
    """(line, why) in blanked source `s`."""
    places = file_places(s, places)
    found = set()
    for m in KEPT.finditer(s):
        name, how = m.group(1), m.group(2)
        start = m.end() - 1 if how == "{" else m.end()
        end = statement_end(s, m.end())
        expr = s[start:end].strip()
        if how == "{":
            expr = expr[1:]
            expr = expr[:expr.rfind("}")] if "}" in expr else expr
        if re.search(r"\bco_await\b", _outside_bodies(expr)):
            continue
        calls = _calls_at_top(expr)
        if not calls:
            continue
        rest = s[end:end + 6000]
        depth = 0
        for i, ch in enumerate(rest):
            depth += ch == "{"
            depth -= ch == "}"
            if depth < 0:
                rest = rest[:i]
                break
        later = re.search(r"\bco_await\s*\(?\s*(?:std::move\s*\(\s*)?%s\b|std::move\s*\(\s*%s\s*\)\s*(?:\|\||&&)"
                          r"|(?:\|\||&&)\s*\(?\s*std::move\s*\(\s*%s\s*\)" % ((re.escape(name),) * 3), rest)
        spawned = any(SINK.search(rest[max(0, x.start() - 200):x.start()])
                      for x in re.finditer(r"std::move\s*\(\s*%s\s*\)" % re.escape(name), rest))
        if not later and not spawned:
            continue
        for callee, args, captures, qualifier in calls:
            if why := _why(callee, args, captures, places, qualifier):
                found.add((s.count("\n", 0, m.start(1)) + 1, why))
    for m in SINK.finditer(s):
        open_at = m.end() - 1
        close = closing(s, open_at, "()")
        if close < 0:
            continue
        head_at = max(s.rfind(";", 0, m.start()), s.rfind("{", 0, m.start()), s.rfind("}", 0, m.start()))
        if re.search(r"\bco_await\b|\bblock_on\b", s[head_at + 1:m.start()]):
            continue  # awaited in the statement that makes it: its temporaries last
        for arg in split_top(s[open_at + 1:close]):
            for callee, args, captures, qualifier in _calls_at_top(arg):
                if why := _why(callee, args, captures, places, qualifier):
                    found.add((s.count("\n", 0, m.start()) + 1, f"`{m.group(1)}` of {why}"))
    return sorted(found)

#!/usr/bin/env python3
"""Puts the sources of one target into unity batches in which no two sources
define the same name at file scope (in an unnamed namespace, or static),
since such a pair does not compile as one unit.

usage: unity_groups.py <batch size> <source>...
Prints one line per source that joins a batch: "<batch number> <source>".
Sources stay in their order and take the first batch with room and no
clash, so that a batch mostly holds neighbours, which share most of their
headers. A rough reader of the source, not a compiler: it may
see a clash that is none (two files then land in two batches), and it
misses names declared in forms it does not know; the compiler then reports
a redefinition, and a new configure (cmake .) regroups. An alias or a
using-declaration written alike in two sources is no clash: C++ takes the
same alias twice in one scope, and most tests name their helpers so. A
namespace alias ("namespace fs = std::filesystem;") keeps out the sources
that use that name as a qualifier without aliasing it (pn::fs).
"""

import os
import re
import sys
DECL = [
    re.compile(r"^\s*(?:static\s+)?(?:inline\s+)?(?:constexpr|const)\s[^=;(]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*[={(]"),
    re.compile(r"^\s*(?:struct|class|enum(?:\s+class)?|union)\s+([A-Za-z_]\w*)\b(?!\s*;)"),
    re.compile(r"^\s*using\s+([A-Za-z_]\w*)\s*="),
    re.compile(r"^\s*using\s+(?!namespace\b)[\w:]*::([A-Za-z_]\w*)\s*;"),
    re.compile(r"^\s*namespace\s+([A-Za-z_]\w*)\s*=\s*[\w:]+\s*;"),
    re.compile(r"^(?:static\s+|inline\s+|constexpr\s+|\[\[nodiscard\]\]\s+)*[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([a-z_]\w*)\s*\((?:[^;]*$|[^;{]*\)\s*(?:const\s*)?(?:noexcept\s*)?\{)"),
    # A variable without an initialiser: "std::mutex g_out;".
    re.compile(r"^\s*(?!(?:using|struct|class|enum|union|friend)\b)(?:static\s+)?(?:thread_local\s+)?[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*;"),
]
TOKENS = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])\'|//.*')
NAMESPACE_OPEN = re.compile(r"(?:inline\s+)?namespace\b(?!\s+\w+\s*=)")
# "fs::x": a name a namespace alias of another source in the batch would hide.
QUALIFIER = re.compile(r"(?<![\w:])([A-Za-z_]\w*)::")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "operator", "main", "catch", "decltype", "static_assert"}


def blank(m):
    t = m.group(0)
    return '""' if t[0] == '"' else "''" if t[0] == "'" else ""


ALIASES = (2, 3, 4)  # the DECL forms a unit may repeat word for word


def file_scope_names(path):
    """Names declared at namespace scope inside an unnamed namespace, or
    with static at namespace scope, and the aliases of named namespaces:
    name -> the alias's text, or None for a definition (which clashes with
    any other declaration of the name)."""
    names = {}
    used = set()
    stack = []  # one entry per open brace: "anon", "ns" or "other"
    with open(path, errors="replace") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    for raw in text.splitlines():
        # One pass, leftmost first: a "//" inside a string is no comment.
        line = TOKENS.sub(blank, raw)
        stripped = line.strip()
        at_ns_scope = all(k != "other" for k in stack)
        if at_ns_scope:
            local = "anon" in stack or stripped.startswith("static ")
            if local and not stripped.startswith(("}", "#", "return")) and not NAMESPACE_OPEN.match(stripped):
                for i, rx in enumerate(DECL):
                    m = rx.match(line)
                    if m and m.group(1) not in KEYWORDS:
                        name = m.group(1)
                        text = " ".join(stripped.split()) if i in ALIASES and stripped.endswith(";") else None
                        # Declared twice in one source, differently: a clash with anything.
                        names[name] = text if names.get(name, text) == text else None
                        if i == 0:
                            # Further declarators of the same declaration: ", kB = ...",
                            # ", kB(...)" (its parentheses gone with the flattening).
                            flat = re.sub(r"\([^()]*\)|\{[^{}]*\}", "", line)
                            for extra in re.findall(r",\s*([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*(?=[={,;])", flat):
                                names[extra] = None
                        break
            elif not stripped.startswith(("}", "#")) and not NAMESPACE_OPEN.match(stripped):
                # An alias in a named namespace is seen by the sources after it
                # in a batch: it clashes with a file-local name alike, unless
                # the other source declares it the same way there.
                for i in ALIASES:
                    m = DECL[i].match(line)
                    if m and stripped.endswith(";"):
                        text = "named: " + " ".join(stripped.split())
                        names[m.group(1)] = text if names.get(m.group(1), text) == text else None
                        break
        if not stripped.startswith("#"):
            used.update(QUALIFIER.findall(line))
        for ch in re.findall(r"[{}]", line):
            if ch == "{":
                if re.match(r"(?:inline\s+)?namespace\s*\{", stripped):
                    stack.append("anon")
                elif re.match(r"(inline\s+)?namespace\s+[\w:]+\s*\{", stripped):
                    stack.append("ns")
                else:
                    stack.append("other")
                stripped = ""  # only the line's first brace can open a namespace
            elif stack:
                stack.pop()
    # A qualifier the source does not alias itself names a namespace of the
    # headers (pn::fs): a namespace alias of that name elsewhere in the batch
    # would make it ambiguous.
    for name in used - set(names):
        names[name] = USE
    return names


USE = "used as a qualifier"


def clash(a, b):
    """Whether two sources' entries for one name clash: a definition clashes
    with anything, an alias with an alias written otherwise, and a qualifier
    only with a namespace alias."""
    if a is None or b is None:
        return True
    if a == b:
        return False
    if USE in (a, b):
        other = b if a == USE else a
        return "namespace " in other
    return True


def clashes(taken, names):
    """Whether a source's names clash with those a batch holds."""
    return any(n in taken and clash(taken[n], text) for n, text in names.items())


def main():
    size = int(sys.argv[1])
    sources = sys.argv[2:]
    batches = []  # [names, count]
    for src in sources:
        names = file_scope_names(src) if os.path.exists(src) else {}
        # First fit: a source held out of the newest batches by one name
        # still fills an older one instead of opening a batch of its own.
        for number in range(len(batches)):
            taken, count = batches[number]
            if count < size and not clashes(taken, names):
                # A qualifier's use never hides the alias that shares its name.
                taken.update({n: t for n, t in names.items() if t != USE or n not in taken})
                batches[number][1] += 1
                break
        else:
            batches.append([dict(names), 1])
            number = len(batches) - 1
        print(number, src)


if __name__ == "__main__":
    main()

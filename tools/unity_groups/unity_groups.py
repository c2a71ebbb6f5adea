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
a redefinition, and a new configure (cmake .) regroups.
"""

import os
import re
import sys
DECL = [
    re.compile(r"^\s*(?:static\s+)?(?:inline\s+)?(?:constexpr|const)\s[^=;(]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*[={(]"),
    re.compile(r"^\s*(?:struct|class|enum(?:\s+class)?|union)\s+([A-Za-z_]\w*)\b(?!\s*;)"),
    re.compile(r"^\s*using\s+([A-Za-z_]\w*)\s*="),
    re.compile(r"^\s*using\s+(?!namespace\b)[\w:]*::([A-Za-z_]\w*)\s*;"),
    re.compile(r"^(?:static\s+|inline\s+|constexpr\s+|\[\[nodiscard\]\]\s+)*[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([a-z_]\w*)\s*\((?:[^;]*$|[^;{]*\)\s*(?:const\s*)?(?:noexcept\s*)?\{)"),
    # A variable without an initialiser: "std::mutex g_out;".
    re.compile(r"^\s*(?!(?:using|struct|class|enum|union|friend)\b)(?:static\s+)?(?:thread_local\s+)?[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*;"),
]
TOKENS = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])\'|//.*')
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "operator", "main", "catch", "decltype", "static_assert"}


def blank(m):
    t = m.group(0)
    return '""' if t[0] == '"' else "''" if t[0] == "'" else ""


def file_scope_names(path):
    """Names declared at namespace scope inside an unnamed namespace, or
    with static at namespace scope."""
    names = set()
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
            if local and not stripped.startswith(("namespace", "}", "#", "return")):
                for i, rx in enumerate(DECL):
                    m = rx.match(line)
                    if m and m.group(1) not in KEYWORDS:
                        names.add(m.group(1))
                        if i == 0:
                            # Further declarators of the same declaration: ", kB = ...".
                            flat = re.sub(r"\([^()]*\)|\{[^{}]*\}", "", line)
                            names.update(re.findall(r",\s*([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*[={]", flat))
                        break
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
    return names


def main():
    size = int(sys.argv[1])
    sources = sys.argv[2:]
    batches = []  # [names, count]
    for src in sources:
        names = file_scope_names(src) if os.path.exists(src) else set()
        # First fit: a source held out of the newest batches by one name
        # still fills an older one instead of opening a batch of its own.
        for number in range(len(batches)):
            taken, count = batches[number]
            if count < size and not (taken & names):
                taken |= names
                batches[number][1] += 1
                break
        else:
            batches.append([set(names), 1])
            number = len(batches) - 1
        print(number, src)


if __name__ == "__main__":
    main()

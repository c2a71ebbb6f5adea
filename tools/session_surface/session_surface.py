#!/usr/bin/env python3
"""The core session's surface, counted the same way before and after a change.

Prints: the verbs (member functions) of CoreSession, its data members (and
how many are public), the named locks (Mutex<> members) on the class and on
the registry structs it embeds, and the virtual methods of the core's
interfaces that take CoreSession&.

  session_surface.py [core/src]        the counts
  session_surface.py --list [core/src] every counted name too
"""
import pathlib
import re
import sys

ACCESS = re.compile(r"^(public|private|protected)\s*:\s*")
SKIP = re.compile(r"^(using|friend|struct|class|enum|typedef|static_assert)\b")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    # String literals may hold braces or semicolons; keep them as an empty "".
    return re.sub(r'"(?:[^"\\\n]|\\.)*"', '""', text)


def body_of(text, head):
    """The text between the braces of the class or struct named by `head`."""
    m = re.search(head + r"[^;{]*\{", text)
    if not m:
        return None
    depth, i = 1, m.end()
    while depth:
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        i += 1
    return text[m.end():i - 1]


def statements(body):
    """Top-level declarations of a class body as (access, text, is_function)."""
    out, access = [], "private"
    i, n, cur = 0, len(body), ""
    paren = angle = 0
    function = False
    while i < n:
        c = body[i]
        if c == "(":
            if paren == 0 and angle == 0 and ("=" not in cur or re.search(r"operator\s*=+\s*$", cur)):
                function = True
            paren += 1
        elif c == ")":
            paren -= 1
        elif c == "<" and paren == 0 and not cur.rstrip().endswith("operator"):
            angle += 1
        elif c == ">" and paren == 0 and angle > 0:
            angle -= 1
        if c == "{" and paren == 0:
            depth, j = 1, i + 1
            while depth:
                depth += {"{": 1, "}": -1}.get(body[j], 0)
                j += 1
            cur += " {}"
            i = j
            if function:
                out.append((cur, True))
                cur, function, angle = "", False, 0
                while i < n and body[i] in " \n\t;":
                    i += 1
            continue
        if c == ";" and paren == 0:
            out.append((cur, function))
            cur, function, angle = "", False, 0
        elif c == ":" and paren == 0 and ACCESS.match(cur.strip() + ":"):
            out.append((cur.strip() + ":", None))
            cur = ""
        else:
            cur += c
        i += 1
    result = []
    for text, is_fn in out:
        text = " ".join(text.split())
        if is_fn is None:
            access = ACCESS.match(text).group(1)
            continue
        if not text or SKIP.match(text):
            continue
        result.append((access, text, is_fn))
    return result


def name_of(decl, is_fn):
    if is_fn:
        m = re.search(r"(~?\w+|operator\s*\S+)\s*\(", decl)
    else:
        m = re.search(r"(\w+)\s*(\{|=|\[|$)", decl.split("{")[0].split("=")[0].strip() + " ")
    return m.group(1) if m else decl


def is_lock(decl):
    return "Mutex<" in decl or re.search(r"\w\s*\{\s*\"\"", decl) is not None and "Mutex" in decl or \
        re.match(r"^(const\s+)?(RosterCache|LinkMemo)\b", decl) is not None


def session_class(src):
    text = strip_comments((src / "runtime/core_session/core_session.hpp").read_text())
    body = body_of(text, r"\bclass CoreSession\b")
    verbs, members = [], []
    for access, decl, is_fn in statements(body):
        name = name_of(decl, is_fn)
        if is_fn:
            if name in ("CoreSession", "~CoreSession", "operator="):
                continue
            verbs.append((access, name))
        else:
            members.append((access, name, is_lock(decl)))
    return verbs, members


def struct_locks(src, rel):
    path = src / rel
    if not path.exists():
        return []
    text = strip_comments(path.read_text())
    locks = []
    for m in re.finditer(r"\bstruct (\w+)\s*\{", text):
        body = body_of(text[m.start():], r"\bstruct " + m.group(1) + r"\b")
        for _, decl, is_fn in statements(body):
            if not is_fn and "Mutex<" in decl:
                locks.append(m.group(1) + "::" + name_of(decl, False))
    return locks


def session_virtuals(src):
    found = []
    for path in sorted(src.rglob("*.hpp")):
        text = strip_comments(path.read_text())
        for m in re.finditer(r"\bvirtual\b[^;{]*", text):
            decl = " ".join(m.group(0).split())
            if re.search(r"\bCoreSession\s*&", decl):
                fn = re.search(r"(\w+)\s*\(", decl)
                owners = re.findall(r"\b(?:class|struct)\s+(\w+)[^;{]*\{", text[:m.start()])
                name = (owners[-1] + "::" if owners else "") + (fn.group(1) if fn else decl)
                found.append(f"{path.relative_to(src)}: {name}")
    return found


def _skip_angles(text, i):
    """The index past the template argument list that opens at text[i] ("<")."""
    depth = 0
    while i < len(text):
        depth += {"<": 1, ">": -1}.get(text[i], 0)
        i += 1
        if depth == 0:
            return i
    return i


def named_locks(src):
    """Every named lock constructed under `src` as (name, "path:line").

    A lock is a Mutex<...> (or an alias of one, or a class that hands a
    name straight to its Mutex member) built with a string literal: in its
    declaration, by make_shared or new, or in a constructor's initialiser
    list when the member is declared without one.
    """
    files = sorted(p for p in src.rglob("*") if p.suffix in (".hpp", ".cpp"))
    texts = {p: re.sub(r"//[^\n]*", "", re.sub(r"/\*.*?\*/", " ", p.read_text(), flags=re.S)) for p in files}
    holders = {"Mutex"}
    for text in texts.values():
        holders.update(re.findall(r"\busing\s+(\w+)\s*=\s*(?:pn::)?Mutex<", text))
        holders.update(m.group(1) for m in re.finditer(
            r"\b(\w+)\((?:const char\s*\*|std::string_view|const std::string&)\s*(\w+)\)\s*:\s*\w+\(\2\)", text))
    literal = r'"((?:[^"\\]|\\.)*)"'
    holder = re.compile(r"\b(?:" + "|".join(sorted(holders)) + r")\b")
    found = []
    members = {}
    seen = {}
    for path, text in texts.items():
        for m in holder.finditer(text):
            i = m.end()
            if i < len(text) and text[i] == "<":
                i = _skip_angles(text, i)
            rest = text[i:i + 400]
            where = f"{path.relative_to(src)}:{text.count(chr(10), 0, m.start()) + 1}"
            # Mutex<T> name{"x"}, Mutex<T>("x"), make_shared<Mutex<T>>("x").
            d = re.match(r">*\s*(?:(\w+)\s*)?[({]\s*" + literal, rest)
            if d:
                # An alias inside an outer Mutex<...> names the same literal.
                at = i + d.start(2)
                if at not in seen.setdefault(path, set()):
                    seen[path].add(at)
                    found.append((d.group(2), where))
                continue
            # Mutex<T> name;  (named in a constructor's initialiser list)
            d = re.match(r"\s*(\w+)\s*;", rest)
            if d:
                members.setdefault(path.with_suffix(""), set()).add(d.group(1))
    for path, text in texts.items():
        for name in members.get(path.with_suffix(""), ()):
            for m in re.finditer(r"[:,]\s*" + name + r"\s*[({]\s*" + literal, text):
                found.append((m.group(1), f"{path.relative_to(src)}:{text.count(chr(10), 0, m.start()) + 1}"))
    return found


def main(argv):
    listing = "--list" in argv
    args = [a for a in argv if a != "--list"]
    src = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parents[2] / "core/src")
    verbs, members = session_class(src)
    registry_locks = []
    for rel in ("runtime/core_session/registries.hpp", "runtime/core_session/nearby_state.hpp"):
        registry_locks += [f"{rel}: {n}" for n in struct_locks(src, rel)]
    virtuals = session_virtuals(src)
    public_verbs = [v for v in verbs if v[0] == "public"]
    print(f"verbs: {len(verbs)} ({len(public_verbs)} public)")
    print(f"data members: {len(members)} ({sum(1 for m in members if m[0] == 'public')} public)")
    print(f"Mutex<> members on the session: {sum(1 for m in members if m[2])}")
    print(f"Mutex<> members in the embedded registries: {len(registry_locks)}")
    print(f"virtuals taking CoreSession&: {len(virtuals)}")
    if listing:
        print("\n# verbs")
        print("\n".join(f"{a} {n}" for a, n in verbs))
        print("\n# data members")
        print("\n".join(f"{a} {n}{' (lock)' if lock else ''}" for a, n, lock in members))
        print("\n# registry locks")
        print("\n".join(registry_locks))
        print("\n# virtuals")
        print("\n".join(virtuals))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

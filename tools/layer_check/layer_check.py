#!/usr/bin/env python3
"""The include rules of the core's layers, read from the sources.

  layer_check.py [--stamp FILE | --family-pending] <tree>

<tree> is the repository root. Checks that no include under core/src climbs
with "..", that every file includes only headers of its own layer and of
the layers below (each quoted include resolved the way the compiler does:
beside the file first, then under each include root), and that the places
where session/ still includes the root (runtime/) are exactly those that
core/session_includes_runtime.txt lists. Prints one line per fault and
exits 1; with --stamp, touches FILE when all hold (the build's step).

The layers are the table of core/CMakeLists.txt. While the list names an
include, runtime and session build as one layer (pn_core); once the list is
empty runtime is a layer of its own above session, and an include of it
from session/ is one that reaches up.

Under session/, each folder is a family and the files directly in session/
are the base every family may include. A family reaches another only
through the interface header core/src/session/README.md's families table
names for it, the family graph (A -> B when a file of A includes a header
of B) has no loop, the base includes no family, and only the root includes
session/wiring/, which may include any family. core/session_family_pending.txt
lists the includes that still break these rules or close a loop; it only
shrinks, the same way as the list above. --family-pending prints the lines
the tree needs today instead of checking.
"""
import functools
import pathlib
import re
import sys

PENDING = "core/session_includes_runtime.txt"
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)
SOURCES = (".hpp", ".cpp", ".h", ".cc", ".ipp", ".inc")


def read_layers(tree):
    """The core's layers, lowest first, as (name, [top folders]), the way
    core/CMakeLists.txt builds them today."""
    text = (pathlib.Path(tree) / "core" / "CMakeLists.txt").read_text()
    sets = {}
    for m in re.finditer(r"^set\((PN_CORE_LAYERS?(?:_\w+)?)\s+([^)]*)\)", text, re.M):
        sets.setdefault(m.group(1), m.group(2).split())
    order = sets.get("PN_CORE_LAYERS")
    if not order:
        raise SystemExit("layer_check: no set(PN_CORE_LAYERS ...) in core/CMakeLists.txt")
    layers = [(name, list(sets.get("PN_CORE_LAYER_" + name, []))) for name in order]
    return merged(layers, read_pending(tree))


def merged(layers, pending):
    """While session/ still includes runtime/ anywhere, the two are one layer."""
    if not pending:
        return layers
    names = [name for name, _ in layers]
    if "runtime" not in names or "session" not in names:
        return layers
    runtime = dict(layers)["runtime"]
    return [(name, folders + runtime if name == "session" else folders) for name, folders in layers if name != "runtime"]


def read_pending(tree, name=PENDING):
    """The (file, include) pairs of a list, both relative to core/src."""
    path = pathlib.Path(tree) / name
    if not path.exists():
        return set()
    pairs = set()
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            parts = line.split()
            if len(parts) != 2:
                raise SystemExit(f"layer_check: {name}: not '<file> <include>': {line!r}")
            pairs.add((parts[0], parts[1]))
    return pairs


def blank_comments(text):
    """The text with its comments blanked (lines kept), so that an include
    inside a comment does not count."""
    def blank(m):
        t = m.group(0)
        if t.startswith("/"):
            return re.sub(r"[^\n]", " ", t)
        return t
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"', blank, text, flags=re.S)


@functools.lru_cache(maxsize=None)
def includes(path):
    """(line, quote, included path) of each include of a file."""
    text = blank_comments(path.read_text(errors="replace"))
    return [(text.count("\n", 0, m.start()) + 1, m.group(1), m.group(2).strip()) for m in INCLUDE.finditer(text)]


def files_under(root):
    return sorted(p for p in pathlib.Path(root).rglob("*") if p.suffix in SOURCES and p.is_file())


def relative_includes(src):
    """Includes under `src` with a ".." in their path."""
    src = pathlib.Path(src)
    found = []
    for path in files_under(src):
        for line, _, inc in includes(path):
            if ".." in pathlib.PurePosixPath(inc).parts:
                named = (path.parent / inc).resolve()
                hint = "name the header from its layer's root"
                if named.is_file() and named.is_relative_to(src.resolve()):
                    hint = f"include \"{named.relative_to(src.resolve()).as_posix()}\""
                found.append(f"{path.relative_to(src)}:{line}: #include \"{inc}\" climbs with '..': {hint}")
    return found


def resolve(src, path, inc, quote):
    """The file under `src` an include names, relative to `src`, or None
    when it is not one of the core's (a system or third-party header)."""
    if quote == '"':
        beside = path.parent / inc
        if beside.is_file():
            return beside.resolve().relative_to(src.resolve()).as_posix()
    if (src / inc).is_file():
        return pathlib.PurePosixPath(inc).as_posix()
    return None


@functools.lru_cache(maxsize=None)
def core_includes(src):
    """(file, line, included file) for every include of a core header by a
    file under `src`, both relative to `src`."""
    src = pathlib.Path(src)
    found = []
    for path in files_under(src):
        rel = path.relative_to(src).as_posix()
        for line, quote, inc in includes(path):
            target = resolve(src, path, inc, quote)
            if target is not None:
                found.append((rel, line, target))
    return found


def upward_includes(src, layers):
    """Includes of a header of a layer above the including file's."""
    rank = {}
    for i, (_, folders) in enumerate(layers):
        for folder in folders:
            rank[folder] = i
    names = [name for name, _ in layers]
    found = []
    for rel, line, target in core_includes(src):
        mine = rank.get(rel.split("/", 1)[0])
        theirs = rank.get(target.split("/", 1)[0])
        if mine is not None and theirs is not None and theirs > mine:
            found.append(f"{rel}:{line}: includes {target} of the {names[theirs]} layer, above its own "
                         f"({names[mine]}): declare the narrow interface it needs in its own layer")
    return found


def pending_mismatch(tree):
    """Where session/ includes runtime/, against the list of those still
    allowed. Once the list is empty the two are layers of their own, and
    such an include is one that reaches up."""
    src = pathlib.Path(tree) / "core" / "src"
    listed = read_pending(tree)
    if not listed:
        return []
    actual = {(rel, target) for rel, _, target in core_includes(src)
              if rel.startswith("session/") and target.startswith("runtime/")}
    out = [f"{rel}: includes {target} of the root (runtime/): give the service a narrow context instead "
           f"({PENDING} lists the includes that stand until their adapters move, and only shrinks)"
           for rel, target in sorted(actual - listed)]
    out += [f"{PENDING}: '{rel} {target}' no longer stands: take its line out" for rel, target in sorted(listed - actual)]
    return out


FAMILY_PENDING = "core/session_family_pending.txt"
FAMILY_README = "core/src/session/README.md"
WIRING = "wiring"


def read_interfaces(tree):
    """{family: its interface header relative to core/src} from the families
    table of the session's README (the row whose header's first cell is
    "Family"; the interface cell's first `name` in backticks, relative to
    session/), and the faults of the table itself."""
    path = pathlib.Path(tree) / FAMILY_README
    if not path.exists():
        return {}, [f"{FAMILY_README}: missing: it holds the families table every family's interface header is read from"]
    rows, column = {}, None
    for line in path.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.lstrip().startswith("|") else None
        if cells is None:
            if column is not None and rows:
                break
            column = None
            continue
        if column is None:
            if cells[0].lower() == "family":
                column = next((i for i, c in enumerate(cells) if c.lower().startswith("interface")), None)
                if column is None:
                    return {}, [f"{FAMILY_README}: the families table has no 'Interface header' column"]
            continue
        if set(cells[0]) <= set("-: "):
            continue
        family = cells[0].strip("`")
        named = re.search(r"`([^`]+)`", cells[column]) if column < len(cells) else None
        rows[family] = named.group(1) if named else None
    if column is None and not rows:
        return {}, [f"{FAMILY_README}: no families table (a row of headers starting 'Family', with an 'Interface' column)"]
    return rows, []


def family_of(rel):
    """The family folder of a path relative to core/src, "" for the shared
    base (a file directly in session/), None outside session/."""
    parts = rel.split("/")
    if parts[0] != "session":
        return None
    return parts[1] if len(parts) > 2 else ""


def family_table(tree):
    """{family: interface header relative to core/src} and the faults of
    the table against the folders under session/."""
    src = pathlib.Path(tree) / "core" / "src"
    rows, faults = read_interfaces(tree)
    folders = sorted(p.name for p in (src / "session").iterdir() if p.is_dir()) if (src / "session").is_dir() else []
    families = [f for f in folders if f != WIRING]
    table = {}
    for family in families:
        if family not in rows:
            faults.append(f"{FAMILY_README}: family session/{family}/ has no row in the families table: add one "
                          "naming what it owns, its interface header and what it asks")
            continue
        header = rows[family]
        if header is None:
            faults.append(f"{FAMILY_README}: the row of {family} names no interface header (one `name` in backticks)")
            continue
        rel = header if header.startswith("session/") else f"session/{header}"
        if family_of(rel) != family:
            faults.append(f"{FAMILY_README}: the row of {family} names {header}, which is not in session/{family}/")
        elif not (src / rel).is_file():
            faults.append(f"{FAMILY_README}: the row of {family} names {header} as its interface header, "
                          "and there is no such file")
        else:
            table[family] = rel
    for family in sorted(set(rows) - set(families)):
        if family == WIRING:
            faults.append(f"{FAMILY_README}: the families table has a row for wiring/, which is not a family: "
                          "it joins them, and no family includes it")
            continue
        faults.append(f"{FAMILY_README}: the families table has a row for {family}, and session/ has no such folder")
    return table, faults


def family_includes(tree, table):
    """Each include under session/ of another family's header, with what
    it breaks: [(rule, file, line, target)], with rule one of
    "interface" (another family's non-interface header), "base" (the base
    includes a family), "wiring" (wiring/ included by other than the root)
    or "" (allowed by itself: an edge of the family graph)."""
    src = pathlib.Path(tree) / "core" / "src"
    found = []
    for rel, line, target in core_includes(src):
        mine, theirs = family_of(rel), family_of(target)
        if mine is None or theirs is None or theirs == "" or mine == theirs or mine == WIRING:
            continue
        if theirs == WIRING:
            rule = "wiring"
        elif mine == "":
            rule = "base"
        elif theirs in table and target != table[theirs]:
            rule = "interface"
        else:
            rule = ""
        found.append((rule, rel, line, target))
    return found


def family_graph(edges):
    """{family: {family: [(file, line, target)]}} of the given includes."""
    graph = {}
    for _, rel, line, target in edges:
        graph.setdefault(family_of(rel), {}).setdefault(family_of(target), []).append((rel, line, target))
    return graph


def loops(graph):
    """The strongly connected parts of more than one family, each as one
    loop through them [(family, family, [(file, line, target)])], sorted."""
    index, low, stack, on, parts = {}, {}, [], set(), []
    nodes = sorted(set(graph) | {b for a in graph for b in graph[a]})

    def visit(v):
        # Iterative Tarjan: the graph is small, but recursion limits are not ours.
        work = [(v, iter(sorted(graph.get(v, {}))))]
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        while work:
            node, it = work[-1]
            for w in it:
                if w not in index:
                    index[w] = low[w] = len(index)
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(graph.get(w, {})))))
                    break
                if w in on:
                    low[node] = min(low[node], index[w])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    part = []
                    while True:
                        w = stack.pop()
                        on.discard(w)
                        part.append(w)
                        if w == node:
                            break
                    if len(part) > 1:
                        parts.append(sorted(part))

    for v in nodes:
        if v not in index:
            visit(v)
    found = []
    for part in sorted(parts):
        members = set(part)
        start = part[0]
        # The shortest way back to the first family, inside its part.
        back, queue, last = {start: None}, [start], None
        while last is None:
            v = queue.pop(0)
            for w in sorted(graph.get(v, {})):
                if w == start:
                    last = v
                    break
                if w in members and w not in back:
                    back[w] = v
                    queue.append(w)
        path = [last]
        while back[path[-1]] is not None:
            path.append(back[path[-1]])
        cycle = path[::-1] + [start]
        found.append((part, [(a, b, graph[a][b]) for a, b in zip(cycle, cycle[1:])]))
    return found


def reaches(graph, source, goal):
    seen, todo = {source}, [source]
    while todo:
        for w in graph.get(todo.pop(), {}):
            if w == goal:
                return True
            if w not in seen:
                seen.add(w)
                todo.append(w)
    return False


WHY = {
    "interface": "which other families reach only through its interface header {iface} (the families table of "
                 "session/README.md): include that, or move the code that needs more into session/wiring/",
    "base": "a family of session/, which the shared base (the files directly in session/) never includes: "
            "move the file where it no longer makes a loop",
    "wiring": "of session/wiring/, which only the root includes",
}


def family_faults(tree):
    """The family rules against the tree and core/session_family_pending.txt."""
    table, faults = family_table(tree)
    listed = read_pending(tree, FAMILY_PENDING)
    found = family_includes(tree, table)
    hint = f" ({FAMILY_PENDING} lists the includes that stand until their moves land, and only shrinks)"
    for rule, rel, line, target in found:
        if rule and (rel, target) not in listed:
            why = WHY[rule].format(iface=table.get(family_of(target)))
            faults.append(f"{rel}:{line}: includes {target}, {why}{hint}")
    free = [inc for inc in found if not inc[0] and (inc[1], inc[3]) not in listed]
    for part, cycle in loops(family_graph(free)):
        steps = "; ".join(f"{a} -> {b} ({incs[0][0]}:{incs[0][1]} includes {incs[0][2]})" for a, b, incs in cycle)
        faults.append(f"session/: the families {', '.join(part)} include each other; one loop: {steps}: "
                      "turn one edge round through an interface the lower family declares, or move the include "
                      "into session/wiring/")
    whole = family_graph([inc for inc in found if not inc[0]])
    actual = {(rel, target): rule for rule, rel, _, target in found}
    for rel, target in sorted(listed):
        if (rel, target) not in actual:
            faults.append(f"{FAMILY_PENDING}: '{rel} {target}' no longer stands: take its line out")
        elif not actual[(rel, target)] and not reaches(whole, family_of(target), family_of(rel)):
            faults.append(f"{FAMILY_PENDING}: '{rel} {target}' breaks no rule and closes no loop now: take its line out")
    return faults


def family_pending(tree):
    """The lines core/session_family_pending.txt needs for today's tree, with
    a comment heading each rule: every include that breaks one, and, of the
    includes of interface headers, those whose edges leave the family graph
    without a loop (the lines listed today first, then the edges with the
    fewest includes, as few as it takes)."""
    table, faults = family_table(tree)
    if faults:
        raise SystemExit("\n".join(faults))
    listed = read_pending(tree, FAMILY_PENDING)
    found = family_includes(tree, table)
    edges = {}
    for rule, rel, line, target in found:
        if not rule:
            edges.setdefault((family_of(rel), family_of(target)), set()).add((rel, target))
    graph = {}
    for a, b in edges:
        graph.setdefault(a, {})[b] = True
    users = {}
    for a, b in {(family_of(rel), family_of(target)) for _, rel, _, target in found}:
        users[b] = users.get(b, 0) + 1

    def cyclic_without(cut):
        g = {a: {b: True for b in bs if (a, b) not in cut} for a, bs in graph.items()}
        return loops(g)

    # An edge leaves the graph only when all its includes are listed.
    cut = {e for e, incs in edges.items() if incs <= listed}
    while True:
        parts = cyclic_without(cut)
        if not parts:
            break
        members = set(parts[0][0])
        # An edge into a family fewer families include is the one that more
        # likely points the wrong way: cut those first, the lightest first.
        inside = sorted((users.get(e[1], 0) >= users.get(e[0], 0), len(incs), e) for e, incs in edges.items()
                        if e not in cut and e[0] in members and e[1] in members)
        cut.add(inside[0][2])
    for e in sorted(cut, key=lambda e: (users.get(e[1], 0) < users.get(e[0], 0), -len(edges[e]), e)):
        if not cyclic_without(cut - {e}):
            cut.discard(e)
    lines = {"interface": [], "base": [], "wiring": [], "": []}
    for rule, rel, _, target in found:
        if rule or (family_of(rel), family_of(target)) in cut:
            lines[rule].append(f"{rel} {target}")
    heads = {"interface": "another family's header other than its interface header",
             "base": "the shared base including a family",
             "wiring": "session/wiring/ included by other than the root",
             "": "an edge of the family graph that closes a loop"}
    out = []
    for rule, group in lines.items():
        if group:
            out += ["", f"# {heads[rule]}"] + sorted(set(group))
    return out


def check(tree):
    includes.cache_clear()
    core_includes.cache_clear()
    tree = pathlib.Path(tree)
    src = tree / "core" / "src"
    layers = read_layers(tree)
    return relative_includes(src) + upward_includes(src, layers) + pending_mismatch(tree) + family_faults(tree)


def main(argv):
    stamp = None
    if len(argv) == 2 and argv[0] == "--family-pending":
        print("\n".join(family_pending(argv[1])).lstrip("\n"))
        return 0
    if len(argv) >= 2 and argv[0] == "--stamp":
        stamp, argv = argv[1], argv[2:]
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    faults = check(argv[0])
    for f in faults:
        print(f if f.startswith("core/") else f"core/src/{f}", file=sys.stderr)
    if faults:
        print(f"layer_check: {len(faults)} include(s) break the core's layers", file=sys.stderr)
        return 1
    if stamp:
        pathlib.Path(stamp).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The include rules of the core's layers, read from the sources.

  layer_check.py [--stamp FILE] <tree>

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


def read_pending(tree):
    """The (file, include) pairs of the list, both relative to core/src."""
    path = pathlib.Path(tree) / PENDING
    if not path.exists():
        return set()
    pairs = set()
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            parts = line.split()
            if len(parts) != 2:
                raise SystemExit(f"layer_check: {PENDING}: not '<file> <include>': {line!r}")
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


def check(tree):
    includes.cache_clear()
    core_includes.cache_clear()
    tree = pathlib.Path(tree)
    src = tree / "core" / "src"
    layers = read_layers(tree)
    return relative_includes(src) + upward_includes(src, layers) + pending_mismatch(tree)


def main(argv):
    stamp = None
    if len(argv) >= 2 and argv[0] == "--stamp":
        stamp, argv = argv[1], argv[2:]
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    faults = check(argv[0])
    for f in faults:
        print(f"core/src/{f}" if not f.startswith(PENDING) else f, file=sys.stderr)
    if faults:
        print(f"layer_check: {len(faults)} include(s) break the core's layers", file=sys.stderr)
        return 1
    if stamp:
        pathlib.Path(stamp).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

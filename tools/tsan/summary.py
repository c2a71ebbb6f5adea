#!/usr/bin/python3
"""One line per distinct ThreadSanitizer report in a tools/tsan reports
folder: how many times it came, its kind, and the first two frames of ours
on each side (the access, and the previous access or the lock), symbolized
from the binaries named by the report's own module paths.

  tools/tsan/summary.py <reports dir> <binary>...
"""
import collections
import os
import re
import subprocess
import sys

FRAME = re.compile(r"\((\S+?)\+0x([0-9a-f]+)\)")


def main(argv):
    reports, binaries = argv[0], {os.path.basename(b): b for b in argv[1:]}
    blocks = []
    for name in sorted(os.listdir(reports)):
        if name.startswith("tsan."):
            with open(os.path.join(reports, name), errors="replace") as f:
                blocks += [b for b in f.read().split("==================\n") if "WARNING: ThreadSanitizer" in b]
    wanted = collections.defaultdict(set)
    for b in blocks:
        for m in FRAME.finditer(b):
            if m.group(1) in binaries:
                wanted[m.group(1)].add(m.group(2))
    names = {}
    for module, offsets in wanted.items():
        offsets = sorted(offsets)
        out = subprocess.run(["llvm-symbolizer", f"--obj={binaries[module]}", "--no-inlines",
                              *("0x" + o for o in offsets)], capture_output=True, text=True).stdout
        for offset, entry in zip(offsets, out.strip().split("\n\n")):
            lines = entry.strip().split("\n")
            names[(module, offset)] = (lines[0], lines[1] if len(lines) > 1 else "")

    def ours(section):
        frames = []
        for line in section.split("\n"):
            m = FRAME.search(line)
            if not m or not line.strip().startswith("#") or (m.group(1), m.group(2)) not in names:
                continue
            function, where = names[(m.group(1), m.group(2))]
            if "interceptor" in function or where.startswith("/usr/") or where.startswith("??"):
                continue
            short = re.sub(r"^.*?/(core|src|tools|tests)/", r"\1/", where)
            frames.append(f"{function[:70]} ({short})")
        return frames[:2]

    seen = collections.Counter()
    for b in blocks:
        kind = re.search(r"WARNING: ThreadSanitizer: ([^(]+)", b).group(1).strip()
        sides = re.split(r"\n  (?=Previous|Mutex|Thread T|Location)", b)
        first = ours(sides[0])
        second = ours(sides[1]) if len(sides) > 1 and sides[1].startswith(("Previous", "Mutex")) else []
        what = " <- ".join(first) + "  ||  " + " <- ".join(second) if first or second else "in libraries only"
        seen[(kind, what)] += 1
    for (kind, what), n in seen.most_common():
        print(f"{n:5d} {kind}: {what}")
    return 1 if seen else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

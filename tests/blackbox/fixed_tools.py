"""Programs and files put at their fixed places in the system for one
program under test, and nowhere else: the program runs in a mount namespace
of its own where an overlay lays the given files over the system's folders
(a `None` hides what the system has there). Nothing outside that namespace
changes. Needs root."""

import os
import shlex
from pathlib import Path


def _existing(path):
    while not path.exists():
        path = path.parent
    return path


def overlay_prefix(work, files):
    """A command prefix (for `Headless(prefix=...)` or a program's argv)
    running the program with `files` (absolute path -> text, bytes or None)
    in place. A text beginning "#!" is made executable."""
    work = Path(work)
    by_dir = {}
    for target, content in files.items():
        target = Path(target)
        base = _existing(target.parent)
        by_dir.setdefault(base, []).append((target.relative_to(base), content))
    mounts = []
    for n, (base, entries) in enumerate(sorted(by_dir.items())):
        upper, scratch = work / f"overlay-{n}" / "upper", work / f"overlay-{n}" / "work"
        upper.mkdir(parents=True)
        scratch.mkdir(parents=True)
        for rel, content in entries:
            dest = upper / rel
            dest.parent.mkdir(parents=True, exist_ok=True)
            if content is None:
                os.mknod(dest, 0o600 | 0o020000, os.makedev(0, 0))  # a whiteout: the system's file is hidden
                continue
            data = content.encode() if isinstance(content, str) else content
            dest.write_bytes(data)
            dest.chmod(0o755 if data.startswith(b"#!") else 0o644)
        mounts.append("mount -t overlay overlay -o " + shlex.quote(
            f"lowerdir={base},upperdir={upper},workdir={scratch}") + " " + shlex.quote(str(base)))
    script = " && ".join(["mount --make-rprivate /", *mounts, 'exec "$@"'])
    return ["unshare", "--mount", "sh", "-c", script, "fixed-tools"]

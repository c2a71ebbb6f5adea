#!/usr/bin/python3
"""CPU seconds (user + system) each ctest entry spends, its children included.

  tools/test_cpu.py <build-dir> [-j N] [-R regex] [--repeat K] [--out file.tsv]

Each entry runs alone through `ctest -R '^name$'` under a small reaper that
is a child subreaper: processes a test leaves behind or daemonizes are
reparented to it and reaped, so their CPU is counted with the entry's.
Entries run N at a time (6 by default). Prints the entries by CPU, highest
first, with their wall seconds and ctest's verdict; --out writes the same as
tab-separated lines.
"""

import argparse
import concurrent.futures
import ctypes
import json
import os
import re
import resource
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
# After ctest ends, how long the reaper waits for what the entry left behind.
LINGER_SECONDS = 20


def reap_one(build, name):
    """Runs in the reaper process: one entry, then every orphan it left."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    t0 = time.monotonic()
    ctest = subprocess.Popen(
        ["ctest", "-R", f"^{re.escape(name)}$", "--timeout", "900", "--output-on-failure"],
        cwd=build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = ctest.communicate()[0].decode(errors="replace")
    wall = time.monotonic() - t0
    deadline = time.monotonic() + LINGER_SECONDS
    lingered = 0
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            time.sleep(0.2)
        else:
            lingered += 1
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    passed = ctest.returncode == 0 and "100% tests passed" in out
    print(json.dumps({"name": name, "cpu": ru.ru_utime + ru.ru_stime, "user": ru.ru_utime,
                      "sys": ru.ru_stime, "wall": wall, "passed": passed, "lingered": lingered,
                      "tail": "" if passed else out[-3000:]}))


def list_entries(build, regex):
    args = ["ctest", "-N"] + (["-R", regex] if regex else [])
    out = subprocess.run(args, cwd=build, capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*Test\s+#\d+: (\S+)$", out, re.M)


def measure(build, name):
    res = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", build, name],
                         capture_output=True, text=True)
    try:
        return json.loads(res.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"name": name, "cpu": 0.0, "user": 0.0, "sys": 0.0, "wall": 0.0, "passed": False,
                "lingered": 0, "tail": res.stdout[-2000:] + res.stderr[-2000:]}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        reap_one(sys.argv[2], sys.argv[3])
        return 0
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("-j", type=int, default=6)
    p.add_argument("-R", dest="regex")
    p.add_argument("--repeat", type=int, default=1, help="runs of each entry")
    p.add_argument("--out")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    names = list_entries(build, a.regex)
    runs = {n: [] for n in names}
    with concurrent.futures.ThreadPoolExecutor(a.j) as pool:
        futures = [pool.submit(measure, build, n) for n in names for _ in range(a.repeat)]
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            runs[r["name"]].append(r)
            print(f"{r['cpu']:8.1f} cpu s {r['wall']:7.1f} wall s  {'ok  ' if r['passed'] else 'FAIL'} {r['name']}",
                  file=sys.stderr, flush=True)
            if not r["passed"]:
                print(r["tail"], file=sys.stderr)
    rows = []
    for n, rs in runs.items():
        cpus = sorted(r["cpu"] for r in rs)
        rows.append((sum(cpus) / len(cpus), cpus, sum(r["wall"] for r in rs) / len(rs),
                     all(r["passed"] for r in rs), n))
    rows.sort(key=lambda r: -r[0])
    total = sum(r[0] for r in rows)
    print(f"{len(rows)} entries, {total:.0f} CPU seconds in all (mean of {a.repeat} run(s) each)")
    for cpu, cpus, wall, ok, n in rows:
        spread = "" if len(cpus) < 2 else "  [" + " ".join(f"{c:.1f}" for c in cpus) + "]"
        print(f"{cpu:8.1f} cpu s {wall:7.1f} wall s  {'ok  ' if ok else 'FAIL'} {n}{spread}")
    if a.out:
        with open(a.out, "w") as f:
            for cpu, cpus, wall, ok, n in rows:
                f.write(f"{n}\t{cpu:.2f}\t{wall:.1f}\t{'ok' if ok else 'FAIL'}\t{','.join(f'{c:.2f}' for c in cpus)}\n")
    return 0 if all(r[3] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

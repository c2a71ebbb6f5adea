"""The journals and the logging stack as pnctl drives them in virtual time."""

import ipaddress
import json
import os
import random
import re
import subprocess

import pytest

T0 = 1_750_000_000_000
MIB10 = 10 * 1024 * 1024
TEXT_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$")


def run_script(pnctl, directory, steps, env=None, check=True):
    script = "".join(json.dumps(s) + "\n" for s in steps)
    crash = any("panic" in s for s in steps)  # a scripted panic aborts on purpose
    return pnctl("journal-script", str(directory), input=script.encode(), env=env, check=check, crash=crash)


def summary_and_text(proc):
    lines = proc.stdout.decode().splitlines()
    return json.loads(lines[-1]), lines[:-1]


def read_jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def warn(message, target="pn::svc::nearby", **fields):
    return {"log": "warn", "target": target, "message": message, "fields": fields}


SCRUB_CASES = [
    ("peer 10.0.0.5:53317 ok", "peer <ip>:53317 ok"),
    ("(10.0.0.5)", "(<ip>)"),
    ("999.1.2.3", "<ip>"),
    ("via fe80::1 now", "via <addr> now"),
    ("mac aa:bb:cc:dd:ee:ff seen", "mac <addr> seen"),
    ("at 12:34:56 sharp", "at 12:34:56 sharp"),
    ("v1.2.3", "v1.2.3"),
    ("host-10.0.0.1", "host-10.0.0.1"),
    ("id_10.0.0.1", "id_10.0.0.1"),
    ("1.2.3.4.5", "1.2.3.4.5"),
    ("a" * 64, "aaaaaaaa\u2026"),
    ("b" * 15, "b" * 15),
    ("x" * 600, "x" * 600),
    ("x" * 601, "x" * 600 + "\u2026"),
]


def test_scrub_edge_table(pnctl_json):
    got = pnctl_json("scrub", *[c[0] for c in SCRUB_CASES])
    assert got == [c[1] for c in SCRUB_CASES]
    # The same through standard input, as a JSON array.
    got = pnctl_json("scrub", input=json.dumps([c[0] for c in SCRUB_CASES]).encode())
    assert got == [c[1] for c in SCRUB_CASES]


def test_scrubbed_texts_hold_no_address(pnctl_json):
    """Random addresses in common sentence positions never survive, judged by Python's ipaddress."""
    rng = random.Random(4)
    addrs = []
    while len(addrs) < 150:
        if rng.random() < 0.5:
            addrs.append(str(ipaddress.IPv4Address(rng.getrandbits(32))))
        else:
            a = ipaddress.IPv6Address(rng.getrandbits(128) & ~((1 << rng.choice([0, 16, 64])) - 1))
            text = rng.choice([a.compressed, a.exploded])
            # One group alone ("::1", "1::") is no address to the scrubber; skip those.
            if sum(1 for g in text.split(":") if g) >= 2:
                addrs.append(text)
    addrs.append("::ffff:192.168.1.5")
    contexts = ["peer {} ok", "({})", "reach {}: refused", "from {}.", "[{}]:53317", "addr={},", "{}"]
    texts = [rng.choice(contexts).format(a) for a in addrs]
    texts += ["to {}:53317: timed out".format(a) for a in addrs if "." in a and ":" not in a]
    out = pnctl_json("scrub", input=json.dumps(texts).encode())
    for original, scrubbed in zip(texts, out):
        for run in re.findall(r"[0-9A-Fa-f:.]+", scrubbed):
            candidate = run.strip(".:")
            for text in {candidate, candidate.split("]")[0]}:
                try:
                    ipaddress.ip_address(text)
                except ValueError:
                    continue
                pytest.fail(f"{original!r} scrubbed to {scrubbed!r}, which still holds {text}")


def test_same_warning_every_second_for_ten_seconds(pnctl, tmp_path):
    steps = [{"open": True}]
    for _ in range(11):
        steps += [warn("peer went quiet"), {"advance_ms": 1000}]
    summary, text = summary_and_text(run_script(pnctl, tmp_path, steps))
    entries = read_jsonl(tmp_path / "error-journal.jsonl")
    assert [(e["ts"] - T0, e["sup"]) for e in entries] == [(0, 0), (5000, 4), (10000, 4)]
    for e in entries:
        assert list(e) == ["ts", "lvl", "action", "reason", "ctx", "sup"]
        assert (e["lvl"], e["action"], e["reason"]) == ("warn", "pn::svc::nearby", "peer went quiet")
        assert e["ctx"][-1] == f"{e['ts']}  warn pn::svc::nearby peer went quiet"
    assert summary["metrics"]["counters"]["journal.suppressed"] == 8
    assert summary["metrics"]["counters"]["journal.flushes"] == 3
    # Every warning reaches the trace journal at once, and every one is printed.
    traces = read_jsonl(tmp_path / "trace-journal.jsonl")
    assert [t["ts"] - T0 for t in traces] == [s * 1000 for s in range(11)]
    assert len([l for l in text if l.endswith("WARN pn::svc::nearby: peer went quiet")]) == 11


def test_full_journals_rotate_to_their_generations(pnctl, tmp_path):
    for name in ("error-journal.jsonl", "trace-journal.jsonl"):
        with open(tmp_path / name, "wb") as f:
            f.truncate(MIB10)
    for n in (1, 2, 3, 4):
        (tmp_path / f"trace-journal.jsonl.{n}").write_text(f"generation {n}\n")
    (tmp_path / "error-journal.jsonl.1").write_text("older\n")
    run_script(pnctl, tmp_path, [{"open": True}, warn("disk is full")])
    assert os.path.getsize(tmp_path / "error-journal.jsonl.1") == MIB10
    assert [e["reason"] for e in read_jsonl(tmp_path / "error-journal.jsonl")] == ["disk is full"]
    assert os.path.getsize(tmp_path / "trace-journal.jsonl.1") == MIB10
    for n in (2, 3, 4):
        assert (tmp_path / f"trace-journal.jsonl.{n}").read_text() == f"generation {n - 1}\n"
    assert not (tmp_path / "trace-journal.jsonl.5").exists()
    marker, line = read_jsonl(tmp_path / "trace-journal.jsonl")
    assert list(marker) == ["ts", "lvl", "t", "m"]
    assert (marker["lvl"], marker["t"]) == ("warn", "pn::obs::journal")
    assert marker["m"] == (
        "trace window rotated: 0 rows written by this process into the generation just dropped, "
        "0 more dropped at the queue while it filled"
    )
    assert line["m"] == "disk is full"


def test_one_byte_below_the_limit_does_not_rotate(pnctl, tmp_path):
    for name in ("error-journal.jsonl", "trace-journal.jsonl"):
        with open(tmp_path / name, "wb") as f:
            f.truncate(MIB10 - 1)
    run_script(pnctl, tmp_path, [{"open": True}, warn("still room")])
    assert not (tmp_path / "error-journal.jsonl.1").exists()
    assert not (tmp_path / "trace-journal.jsonl.1").exists()


def test_quiet_records_are_batched_in_virtual_time(pnctl, tmp_path):
    steps = [{"open": True}, {"journal_level": "debug"}, {"advance_ms": 3000}]
    for i in range(10):
        steps += [{"log": "info", "target": "pn::svc::x", "message": f"tick {i}"}, {"advance_ms": 100}]
    # The last record came 100 ms ago; its one-second wait runs out 900 ms from here.
    (tmp_path / "early").mkdir()
    run_script(pnctl, tmp_path / "early", steps + [{"advance_ms": 899}])
    assert not (tmp_path / "early" / "trace-journal.jsonl").exists()
    (tmp_path / "due").mkdir()
    run_script(pnctl, tmp_path / "due", steps + [{"advance_ms": 900}])
    lines = read_jsonl(tmp_path / "due" / "trace-journal.jsonl")
    assert [l["m"] for l in lines] == [f"tick {i}" for i in range(10)]
    assert [l["ts"] - T0 for l in lines] == [3000 + 100 * i for i in range(10)]


def run_exact_env(directory, steps, env):
    """journal-script with exactly this environment (nothing inherited)."""
    script = "".join(json.dumps(s) + "\n" for s in steps)
    proc = subprocess.run(
        [os.environ["PNCTL"], "journal-script", str(directory)],
        input=script.encode(),
        capture_output=True,
        env=env,
        timeout=120,
        check=True,
    )
    return proc.stdout.decode().splitlines()[:-1]


def test_text_output_follows_the_level_filter(tmp_path):
    steps = [
        {"log": "debug", "target": "pn::svc::nearby", "message": "detail"},
        {"log": "info", "target": "pn::svc::nearby", "message": "decided", "fields": {"peer": "ab"}},
        {"log": "info", "target": "desktop::tray", "message": "shell info"},
        {"log": "warn", "target": "desktop::tray", "message": "shell warning"},
    ]
    base = {k: v for k, v in os.environ.items() if k not in ("PN_LOG", "NO_COLOR")}

    def printed(**extra):
        text = run_exact_env(tmp_path, steps, {**base, **extra})
        out = []
        for line in text:
            m = TEXT_LINE.match(line)
            assert m, line
            assert "\x1b" not in line
            out.append(f"{m.group(1).strip()} {m.group(2)}: {m.group(3)}")
        return out

    default = ["INFO pn::svc::nearby: decided peer=ab", "WARN desktop::tray: shell warning"]
    assert printed() == default
    assert printed(PN_LOG="pn=verbose,warn") == default, "an invalid directive: the default list"
    assert printed(PN_LOG="pn::svc=debug") == ["DEBUG pn::svc::nearby: detail", "INFO pn::svc::nearby: decided peer=ab"]
    assert printed(PN_LOG="") == []
    assert printed(PN_LOG="off,desktop=info") == ["INFO desktop::tray: shell info", "WARN desktop::tray: shell warning"]
    assert printed(PN_LOG="pn=trace", NO_COLOR="1")[0] == "DEBUG pn::svc::nearby: detail"


def test_journals_take_only_core_targets(pnctl, tmp_path):
    run_script(
        pnctl,
        tmp_path,
        [
            {"open": True},
            {"log": "debug", "target": "pn::svc::a", "message": "quiet detail"},
            {"log": "warn", "target": "desktop::tray", "message": "shell warning"},
            {"advance_ms": 1000},
            {"log": "error", "target": "pn::svc::a", "message": "failed", "fields": {"code": "7"}},
        ],
    )
    (entry,) = read_jsonl(tmp_path / "error-journal.jsonl")
    assert entry["ctx"] == [f"{T0} debug pn::svc::a quiet detail", f"{T0 + 1000} error pn::svc::a failed code=7"]
    traces = read_jsonl(tmp_path / "trace-journal.jsonl")
    assert [t["m"] for t in traces] == ["failed code=7"], "the journal level (warn) keeps debug out of the file"


def test_a_panic_is_journalled_and_noticed_at_the_next_open(pnctl, tmp_path):
    proc = run_script(pnctl, tmp_path, [{"open": True}, warn("about to fail"), {"panic": "store invariant broken"}],
                      check=False)
    assert proc.returncode == -6, proc.stderr
    assert b"store invariant broken" in proc.stderr
    entries = read_jsonl(tmp_path / "error-journal.jsonl")
    assert [e["action"] for e in entries] == ["pn::svc::nearby", "panic"]
    crash = entries[-1]
    assert crash["lvl"] == "crash" and crash["sup"] == 0
    assert re.fullmatch(r"store invariant broken @ .*cmd_journal\.cpp:\d+:\d+", crash["reason"]), crash["reason"]
    assert crash["ctx"][-1].endswith("crash panic " + crash["reason"])

    run_script(pnctl, tmp_path, [{"open": True}])
    noted = read_jsonl(tmp_path / "error-journal.jsonl")[-1]
    assert noted["action"] == "previous-run-crashed"
    assert noted["lvl"] == "warn"
    assert noted["reason"] == "previous run ended in a panic: " + crash["reason"]
    run_script(pnctl, tmp_path, [{"open": True}])
    assert len(read_jsonl(tmp_path / "error-journal.jsonl")) == 3, "noted once"


def test_entries_carry_the_state_trimmed_and_scrubbed_texts(pnctl, tmp_path):
    big = {f"k{i:02}": "v" * 40 for i in range(30)}
    run_script(
        pnctl,
        tmp_path,
        [
            {"open": True},
            {"state": {"z": 1, "a": {"y": 2, "b": 3}}},
            warn("peer " + "d" * 64 + " at 192.168.1.7:53317"),
            {"advance_ms": 1000},
            {"state": big},
            warn("second"),
        ],
    )
    small, trimmed = read_jsonl(tmp_path / "error-journal.jsonl")
    assert small["reason"] == "peer dddddddd\u2026 at <ip>:53317"
    with open(tmp_path / "error-journal.jsonl", encoding="utf-8") as f:
        first_line = f.readline()
    assert first_line.endswith(',"state":{"a":{"b":3,"y":2},"ring":1,"z":1}}\n')
    assert trimmed["state"]["trim"] is True
    assert len(json.dumps(trimmed["state"], separators=(",", ":"))) <= 1024
    kept = sorted(k for k in trimmed["state"] if k != "trim")
    dropped = sorted((set(big) | {"ring"}) - set(kept))
    assert max(dropped) < min(kept), "the smallest keys go first"

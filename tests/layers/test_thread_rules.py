"""Two rules about threads that the compiler cannot see.

A command's blocking body waits in the offload pool's queue before it runs:
one that captured the session by value would keep a closed session alive
meanwhile, so the bodies take it through `over_core` (a weak handle, made
strong for the call). And a thread nobody named shows as the thread that
started it: a file that starts a `std::thread` names it too.
"""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# A lambda capture list naming `core` (by value or reference), as in `[core, id]`.
CORE_CAPTURE = re.compile(r"\[(?:[^\[\]]*,\s*)?&?core(?:\s*,[^\[\]]*)?\]\s*(?:\(|\{|mutable|->)")
STARTS_THREAD = re.compile(r"\bstd::(?:j?thread)\s*\(|\bstd::vector<std::jthread>|\bstd::(?:j?thread)\s+\w+\s*[({]")
NAMES_THREAD = re.compile(r"\bname_std_thread\b|\bname_current_thread\b|\bpthread_setname_np\b")


def core_captures(text):
    return [text.count("\n", 0, m.start()) + 1 for m in CORE_CAPTURE.finditer(text)]


def unnamed_thread_files(paths):
    return [p for p in paths if STARTS_THREAD.search(p.read_text()) and not NAMES_THREAD.search(p.read_text())]


@pytest.mark.parametrize(
    "text, hits",
    [
        ("std::function<Status()> body = [core, id] { return core->x(id); };", 1),
        ("auto body = [core]() -> Status { return {}; };", 1),
        ("auto body = [id, core]() mutable { return core->x(id); };", 1),
        ("body = over_core(std::move(core), [id](const CoreHandle& core) { return core->x(id); });", 0),
        ("body = [weak = std::weak_ptr<CoreSession>(held)]() -> Status { return {}; };", 0),
        ("auto f = [score, id] { return score; };", 0),
    ],
)
def test_the_capture_rule_reads_what_it_should(text, hits):
    assert len(core_captures(text)) == hits


def test_no_command_body_captures_the_session():
    found = {}
    for path in sorted((ROOT / "src" / "commands").glob("*.cpp")):
        if lines := core_captures(path.read_text()):
            found[str(path.relative_to(ROOT))] = lines
    assert not found, f"command bodies holding the session (use over_core): {found}"


def test_every_file_that_starts_a_std_thread_names_it(tmp_path):
    (tmp_path / "bare.cpp").write_text("void f() { std::thread([] {}).detach(); }\n")
    (tmp_path / "named.cpp").write_text("void f() { std::thread t([] {}); name_std_thread(t, \"pn-x\"); }\n")
    assert [p.name for p in unnamed_thread_files(sorted(tmp_path.glob("*.cpp")))] == ["bare.cpp"]
    sources = sorted([*(ROOT / "core" / "src").rglob("*.cpp"), *(ROOT / "src").rglob("*.cpp")])
    bare = [str(p.relative_to(ROOT)) for p in unnamed_thread_files(sources)]
    assert not bare, f"files that start a std::thread without naming it: {bare}"

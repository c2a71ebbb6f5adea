"""The core's interfaces call up through narrow contexts, never the whole session.

A virtual method of a core interface that takes CoreSession& ties the
service behind it to every verb the session has: none may come in.
"""
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "session_surface"))

import session_surface  # noqa: E402

def test_no_interface_takes_the_whole_session():
    found = session_surface.session_virtuals(ROOT / "core" / "src")
    assert not found, "virtual methods taking CoreSession& (give them a narrow context): " + ", ".join(found)


@pytest.mark.parametrize(
    "text, caught",
    [
        ("class A { public: virtual void f(CoreSession& s) = 0; };", ["f"]),
        ("class A { virtual Status g(\n    int x,\n    CoreSession &session) = 0; };", ["g"]),
        ("class A { virtual void h(const CoreSession& s) const = 0; };", ["h"]),
        ("class A { virtual asio::awaitable<void> run(CoreSession& s, Input in) = 0; };", ["run"]),
        # Not virtual, or only a comment: the session may be named there.
        ("class A { void f(CoreSession& s); };", []),
        ("class A { // virtual void f(CoreSession& s) = 0;\n };", []),
        ("class A { /* virtual void f(CoreSession&) */ virtual void k(Ctx& c) = 0; };", []),
        ("class A { virtual void f(std::weak_ptr<CoreSession> s) = 0; };", []),
    ],
)
def test_the_scan_finds_a_session_parameter_of_any_virtual(tmp_path, text, caught):
    (tmp_path / "x").mkdir()
    (tmp_path / "x" / "iface.hpp").write_text(text)
    found = session_surface.session_virtuals(tmp_path)
    assert found == [f"x/iface.hpp: A::{name}" for name in caught]

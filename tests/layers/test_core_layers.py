"""The core's interfaces call up through narrow contexts, never the whole session.

A virtual method of a core interface that takes CoreSession& ties the
service behind it to every verb the session has. The ones below are still
there; they go as their services get contexts of their own, and no new one
may come in.
"""
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "session_surface"))

import session_surface  # noqa: E402

# Still taking the whole session; each leaves this list when its interface
# gets a context of its own.
REMAINING = {
    "runtime/core_session/neighbours.hpp: AccountServices::exchange_profile_with_peer",
    "runtime/core_session/neighbours.hpp: AccountServices::deliver_rotation_to_sibling",
    "runtime/core_session/neighbours.hpp: Presence::ensure_signal_client",
    "runtime/core_session/neighbours.hpp: Presence::start_heartbeat",
    "runtime/core_session/neighbours.hpp: Presence::stop_heartbeat",
    "runtime/core_session/neighbours.hpp: Presence::stop_signal_client",
    "runtime/core_session/neighbours.hpp: Presence::kick_signal_on_foreground",
    "runtime/core_session/neighbours.hpp: OfferDelivery::lan_push",
    "runtime/core_session/neighbours.hpp: OfferDelivery::relay_anchor",
    "runtime/core_session/neighbours.hpp: OfferDelivery::anchor_push",
}


def test_no_new_interface_takes_the_whole_session():
    found = session_surface.session_virtuals(ROOT / "core" / "src")
    new = sorted(set(found) - REMAINING)
    assert not new, "virtual methods taking CoreSession& (give them a narrow context): " + ", ".join(new)


def test_the_remaining_list_holds_only_what_is_still_there():
    found = set(session_surface.session_virtuals(ROOT / "core" / "src"))
    gone = sorted(REMAINING - found)
    assert not gone, "no longer taking CoreSession&, drop from REMAINING: " + ", ".join(gone)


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

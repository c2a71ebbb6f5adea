"""Every lock of the core has a name of its own.

The name is what a broken-lock panic and the diagnostics print, so two
locks that share one point at the wrong place. A few names stand for
several locks by design; they are listed here with why.
"""
import collections
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "session_surface"))

import session_surface  # noqa: E402

SHARED_BY_DESIGN = {
    "heartbeat lock": "the pair-state engine and the presence heartbeat each keep their heartbeat task under it",
    "ble_role lock": "the BLE link roles and the wire locks beside them carry one name",
    "roster lock": "the session's roster slot and the roster store's entries inside it",
    "journal slot lock": "one array of the journal's suppression slots, a lock per slot",
}


def shared_names(src):
    places = collections.defaultdict(list)
    for name, where in session_surface.named_locks(src):
        places[name].append(where)
    return {name: where for name, where in places.items() if len(where) > 1 and name not in SHARED_BY_DESIGN}


def test_no_two_locks_share_a_name():
    shared = shared_names(ROOT / "core" / "src")
    assert not shared, "locks sharing a name (give each its own): " + "; ".join(
        f"{name!r} at {', '.join(where)}" for name, where in sorted(shared.items()))


@pytest.mark.parametrize(
    "files, shared",
    [
        # Members, make_shared, an alias of Mutex, and a constructor's initialiser list.
        ({"a.hpp": 'struct A { Mutex<int> x{"one lock"}; Mutex<int> y{"two lock", 3}; };',
          "b.cpp": 'auto p = std::make_shared<Mutex<std::set<int>>>("one lock");'}, ["one lock"]),
        ({"a.hpp": 'using Cell = Mutex<std::optional<int>>;\nstruct A { Cell c{"cell lock"}; };',
          "b.cpp": 'auto c = std::make_shared<Cell>("cell lock", 1);'}, ["cell lock"]),
        ({"a.hpp": "struct A { A(); Mutex<int> m; };", "a.cpp": 'A::A() : m("ctor lock") {}',
          "b.hpp": 'struct B { Mutex<long> n{"ctor lock"}; };'}, ["ctor lock"]),
        # A class that hands its name to its Mutex member counts as a lock.
        ({"t.hpp": "template <class V> class Table { public: explicit Table(const char* lock_name) : m_(lock_name) {}\n"
                   " private: Mutex<V> m_; };",
          "u.hpp": 'struct U { Table<int> a{"table lock"}; Table<long> b{"table lock"}; };'}, ["table lock"]),
        # One lock named inside an outer Mutex's template arguments is one lock.
        ({"a.hpp": 'using Holder = Mutex<int>;\nstruct A { Mutex<std::shared_ptr<Holder>> h{"holder lock"}; };'}, []),
        # Comments and names the design shares do not count.
        ({"a.hpp": '// Mutex<int> x{"quiet lock"};\nstruct A { Mutex<int> x{"quiet lock"}; };'}, []),
        ({"a.hpp": 'Mutex<int> a{"heartbeat lock"};', "b.hpp": 'Mutex<int> b{"heartbeat lock"};'}, []),
    ],
)
def test_the_scan_finds_every_way_a_lock_is_named(tmp_path, files, shared):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    assert sorted(shared_names(tmp_path)) == shared

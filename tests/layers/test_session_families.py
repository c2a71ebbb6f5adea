"""The families under session/ reach each other in one direction.

A family includes of another only the interface header the families table
of session/README.md names, the families' includes make no loop, the base
(the files directly in session/) includes no family, and only the root
includes session/wiring/; core/session_family_pending.txt lists what still
breaks these and only shrinks. Scratch trees below show each rule failing.
"""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "layer_check"))

import layer_check  # noqa: E402

TABLE = """# session

| Family | Owns | Interface header | Asks |
|---|---|---|---|
| `friends` | the friends | `friends/books.hpp` | peers |
| `offers` | the offers | `offers/offer_settle.hpp` | friends, peers |
| `peers` | who a device is | `peers/peers.hpp` | — |
"""

BASE = {
    "session/service_stack.hpp": "#pragma once\n",
    "session/friends/books.hpp": '#pragma once\n#include "session/peers/peers.hpp"\n',
    "session/friends/gate.hpp": "#pragma once\n",
    "session/offers/offer_settle.hpp": "#pragma once\n",
    "session/offers/offer_service.cpp": '#include "session/friends/books.hpp"\n#include "session/service_stack.hpp"\n',
    "session/peers/peers.hpp": "#pragma once\n",
    "session/wiring/friends_sources.cpp": '#include "session/friends/gate.hpp"\n#include "session/offers/offer_settle.hpp"\n',
    "runtime/core_session/open.cpp": '#include "session/wiring/friends_sources.cpp"\n',
}


def scratch(tmp_path, files=None, pending=(), table=TABLE):
    """A tree with the real layer table, the base files above changed by
    `files` (None removes one), the families table and the pending lines."""
    (tmp_path / "core" / "src" / "session").mkdir(parents=True)
    shutil.copy(ROOT / "core" / "CMakeLists.txt", tmp_path / "core" / "CMakeLists.txt")
    (tmp_path / layer_check.FAMILY_PENDING).write_text("# scratch\n" + "".join(f"{line}\n" for line in pending))
    if table is not None:
        (tmp_path / layer_check.FAMILY_README).write_text(table)
    for rel, text in {**BASE, **(files or {})}.items():
        if text is None:
            continue
        path = tmp_path / "core" / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def faults(tree):
    return layer_check.check(tree)


LOOP = {"session/peers/relations.cpp": '#include "session/friends/books.hpp"\n'}


@pytest.mark.parametrize(
    "files, pending, caught",
    [
        # Interfaces down, the base from anywhere, anything from wiring/: fine.
        ({}, [], []),
        # Another family's header other than its interface.
        ({"session/offers/x.cpp": '#include <session/friends/gate.hpp>\n'}, [],
         ["session/offers/x.cpp:1: includes session/friends/gate.hpp, which other families reach only through "
          "its interface header session/friends/books.hpp"]),
        # Two families including each other's interfaces: the loop, with one include per edge.
        (LOOP, [],
         ["session/: the families friends, peers include each other; one loop: friends -> peers "
          "(session/friends/books.hpp:2 includes session/peers/peers.hpp); peers -> friends "
          "(session/peers/relations.cpp:1 includes session/friends/books.hpp)"]),
        # A loop through three, closed by a header beside its file.
        ({"session/peers/peers.hpp": '#include "session/offers/offer_settle.hpp"\n',
          "session/offers/offer_settle.hpp": '#include "session/friends/books.hpp"\n'}, [],
         ["session/: the families friends, offers, peers include each other; one loop: friends -> peers "]),
        # A family, or the base, including wiring/.
        ({"session/friends/a.cpp": '#include "session/wiring/friends_sources.cpp"\n'}, [],
         ["session/friends/a.cpp:1: includes session/wiring/friends_sources.cpp, of session/wiring/"]),
        ({"session/service_stack.cpp": '#include "session/wiring/friends_sources.cpp"\n'}, [],
         ["session/service_stack.cpp:1: includes session/wiring/friends_sources.cpp, of session/wiring/"]),
        # The base including a family, even through its interface.
        ({"session/service_stack.cpp": '#include "session/peers/peers.hpp"\n'}, [],
         ["session/service_stack.cpp:1: includes session/peers/peers.hpp, a family of session/"]),
        # Listed, each of those stands until its move lands.
        ({"session/offers/x.cpp": '#include "session/friends/gate.hpp"\n',
          "session/service_stack.cpp": '#include "session/peers/peers.hpp"\n', **LOOP},
         ["session/offers/x.cpp session/friends/gate.hpp", "session/service_stack.cpp session/peers/peers.hpp",
          "session/peers/relations.cpp session/friends/books.hpp"], []),
        # A line whose include is gone, or that closes no loop any more, has to go.
        ({}, ["session/offers/x.cpp session/friends/gate.hpp"],
         [f"{layer_check.FAMILY_PENDING}: 'session/offers/x.cpp session/friends/gate.hpp' no longer stands"]),
        ({}, ["session/offers/offer_service.cpp session/friends/books.hpp"],
         [f"{layer_check.FAMILY_PENDING}: 'session/offers/offer_service.cpp session/friends/books.hpp' breaks no "
          "rule and closes no loop now"]),
        # Listing one include of an edge leaves the edge, and the loop, standing.
        ({**LOOP, "session/peers/more.cpp": '#include "session/friends/books.hpp"\n'},
         ["session/peers/relations.cpp session/friends/books.hpp"],
         ["session/: the families friends, peers include each other; one loop: friends -> peers "]),
    ],
)
def test_each_family_reaches_another_only_down_through_its_interface(tmp_path, files, pending, caught):
    found = faults(scratch(tmp_path, files, pending))
    assert len(found) == len(caught), found
    for fault, start in zip(found, caught):
        assert fault.startswith(start), (fault, start)


@pytest.mark.parametrize(
    "table, caught",
    [
        (TABLE.replace("| `peers` | who a device is | `peers/peers.hpp` | — |\n", ""),
         "family session/peers/ has no row in the families table"),
        (TABLE.replace("`peers/peers.hpp`", "`peers/keys.hpp`"),
         "the row of peers names peers/keys.hpp as its interface header, and there is no such file"),
        (TABLE.replace("`peers/peers.hpp`", "`friends/books.hpp`"),
         "the row of peers names friends/books.hpp, which is not in session/peers/"),
        (TABLE + "| `groups` | the groups | `groups/groups.hpp` | peers |\n",
         "the families table has a row for groups, and session/ has no such folder"),
        (TABLE + "| `wiring` | the joins | `wiring/friends_sources.cpp` | friends, offers |\n",
         "a row for wiring/, which is not a family"),
        ("# session\n\nno table\n", "no families table"),
        (TABLE.replace("Interface header", "Header"), "no 'Interface header' column"),
        (None, "missing"),
    ],
)
def test_the_families_table_names_every_family_and_a_real_header(tmp_path, table, caught):
    found = faults(scratch(tmp_path, table=table))
    assert [f for f in found if f.startswith(layer_check.FAMILY_README)], found
    assert any(caught in f for f in found), found


def test_the_printed_lines_are_what_the_tree_needs(tmp_path):
    files = {
        **LOOP,
        "session/offers/x.cpp": '#include "session/friends/gate.hpp"\n',
        "session/peers/peers.hpp": '#include "session/offers/offer_settle.hpp"\n',
    }
    tree = scratch(tmp_path, files)
    tool = [sys.executable, ROOT / "tools" / "layer_check" / "layer_check.py"]
    out = subprocess.run(tool + ["--family-pending", tree], check=True, capture_output=True, text=True).stdout
    lines = [line for line in out.splitlines() if line and not line.startswith("#")]
    assert lines[0] == "session/offers/x.cpp session/friends/gate.hpp"
    # Listed, they are what the check asks: each of them, and no more.
    (tree / layer_check.FAMILY_PENDING).write_text(out)
    assert faults(tree) == []
    for line in lines:
        (tree / layer_check.FAMILY_PENDING).write_text("\n".join(set(lines) - {line}))
        assert faults(tree), line
    # The build never writes the list.
    (tree / layer_check.FAMILY_PENDING).write_text(out)
    assert subprocess.run(tool + [tree], capture_output=True).returncode == 0
    assert (tree / layer_check.FAMILY_PENDING).read_text() == out
    # A line already listed that breaks the loops is kept over another edge, so the list only shrinks.
    kept = ["session/peers/peers.hpp session/offers/offer_settle.hpp",
            "session/peers/relations.cpp session/friends/books.hpp"]
    assert not set(kept) <= set(lines)
    (tree / layer_check.FAMILY_PENDING).write_text("\n".join([lines[0]] + kept))
    assert faults(tree) == []
    assert layer_check.family_pending(tree)[-2:] == kept
    # Once nothing includes a family any more, its listed edges close no loop and drop out.
    (tree / "core" / "src" / "session" / "peers" / "relations.cpp").unlink()
    (tree / "core" / "src" / "session" / "friends" / "books.hpp").write_text("#pragma once\n")
    (tree / layer_check.FAMILY_PENDING).write_text("\n".join([lines[0]] + kept))
    assert any("closes no loop now" in f for f in faults(tree))
    printed = layer_check.family_pending(tree)
    assert [line for line in printed if line and not line.startswith("#")] == [lines[0]]


def test_the_tree_keeps_its_families():
    found = layer_check.family_faults(ROOT)
    assert not found, "\n".join(found)

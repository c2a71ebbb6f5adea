"""The core's layers hold in its includes.

No include climbs with "..", no file includes a header of a layer above its
own, and session/ includes the root (runtime/) only where
core/session_includes_runtime.txt still lets it; the build runs the same
check (core/CMakeLists.txt) and compiles each layer's headers with only its
own include roots. Scratch trees below show each rule failing.
"""
import pathlib
import shutil
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "layer_check"))

import layer_check  # noqa: E402


def test_the_tree_keeps_its_layers():
    faults = layer_check.check(ROOT)
    assert not faults, "\n".join(faults)


def test_the_layers_are_the_build_table():
    layers = dict(layer_check.read_layers(ROOT))
    assert layers["foundations"] == ["domain", "obs", "platform", "ports", "identity"]
    assert "services" in layers["services"]
    # Every top folder of core/src has one layer.
    folders = [f for fs in layers.values() for f in fs]
    tops = sorted(p.name for p in (ROOT / "core" / "src").iterdir() if p.is_dir())
    assert sorted(folders) == tops


def scratch(tmp_path, files, pending=()):
    """A tree with the real layer table, the given files under core/src and
    the given lines in the list of session's includes of the root."""
    (tmp_path / "core").mkdir(parents=True)
    shutil.copy(ROOT / "core" / "CMakeLists.txt", tmp_path / "core" / "CMakeLists.txt")
    (tmp_path / layer_check.PENDING).write_text("# scratch\n" + "".join(f"{line}\n" for line in pending))
    (tmp_path / "core" / "src" / "session").mkdir(parents=True)
    (tmp_path / layer_check.FAMILY_README).write_text(
        "| Family | Owns | Interface header | Asks |\n|---|---|---|---|\n"
        "| `nearby_send` | the sends | `nearby_send/service.hpp` | — |\n")
    base = {
        "domain/result.hpp": "#pragma once\n",
        "wires/lan/frame.hpp": "#pragma once\n",
        "services/nearby/send.hpp": "#pragma once\n",
        "session/nearby_send/service.hpp": "#pragma once\n",
        "runtime/core_session/core_session.hpp": '#include "session/nearby_send/service.hpp"\n',
    }
    for rel, text in {**base, **files}.items():
        path = tmp_path / "core" / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return layer_check.check(tmp_path)


@pytest.mark.parametrize(
    "files, caught",
    [
        # A relative include, whether it resolves or not, and whatever it names.
        ({"services/nearby/a.cpp": '#include "../../session/nearby_send/service.hpp"\n'},
         ["services/nearby/a.cpp:1: #include \"../../session/nearby_send/service.hpp\" climbs",
          "services/nearby/a.cpp:1: includes session/nearby_send/service.hpp of the session layer"]),
        ({"wires/lan/a.hpp": '#pragma once\n\n#include "../lan/frame.hpp"\n'},
         ["wires/lan/a.hpp:3: #include \"../lan/frame.hpp\" climbs"]),
        ({"domain/a.hpp": "#include <../x/y.hpp>\n"}, ["domain/a.hpp:1: #include \"../x/y.hpp\" climbs"]),
        # A foundations header reaching up, which only upper layers include.
        ({"domain/a.hpp": '#pragma once\n#include "wires/lan/frame.hpp"\n'},
         ["domain/a.hpp:2: includes wires/lan/frame.hpp of the wires layer, above its own (foundations)"]),
        ({"domain/a.hpp": "#include <services/nearby/send.hpp>\n"},
         ["domain/a.hpp:1: includes services/nearby/send.hpp of the services layer"]),
        ({"services/nearby/b.hpp": '#include "session/nearby_send/service.hpp"\n'},
         ["services/nearby/b.hpp:1: includes session/nearby_send/service.hpp of the session layer"]),
        # Down, sideways within a layer, beside the file, or only in a comment: fine.
        ({"services/nearby/b.hpp": '#include "wires/lan/frame.hpp"\n#include "domain/result.hpp"\n'}, []),
        ({"wires/lan/b.hpp": '#include "frame.hpp"\n#include "transfer/x.hpp"\n'}, []),
        ({"domain/a.hpp": '// #include "wires/lan/frame.hpp"\n/* #include "services/nearby/send.hpp" */\n'}, []),
        ({"domain/a.hpp": '#include <boost/asio/awaitable.hpp>\n#include "gtest/gtest.h"\n'}, []),
    ],
)
def test_each_include_stays_in_its_layer_or_below(tmp_path, files, caught):
    faults = scratch(tmp_path, files)
    assert len(faults) == len(caught), faults
    for fault, start in zip(faults, caught):
        assert fault.startswith(start), (fault, start)


SESSION_UP = "session/nearby_send/service.hpp runtime/core_session/core_session.hpp"


def test_session_includes_the_root_only_where_the_list_still_lets_it(tmp_path):
    up = {"session/nearby_send/service.hpp": '#include "runtime/core_session/core_session.hpp"\n'}
    # Listed: runtime and session are still one layer, nothing to say.
    assert scratch(tmp_path / "listed", up, [SESSION_UP]) == []
    # Not listed while another line keeps the layers merged: a new include up.
    faults = scratch(tmp_path / "new", up, ["session/x.cpp runtime/core_session/core_session.hpp"])
    assert any(f.startswith("session/nearby_send/service.hpp: includes runtime/core_session/core_session.hpp "
                            "of the root") for f in faults), faults
    assert any("'session/x.cpp runtime/core_session/core_session.hpp' no longer stands" in f for f in faults), faults
    # A line whose include is gone has to go, so the list only shrinks.
    faults = scratch(tmp_path / "gone", {}, [SESSION_UP])
    assert faults == [f"{layer_check.PENDING}: '{SESSION_UP}' no longer stands: take its line out"]
    # Once the list is empty runtime is a layer above session: the include reaches up.
    faults = scratch(tmp_path / "split", up)
    assert any("includes runtime/core_session/core_session.hpp of the runtime layer, above its own (session)" in f
               for f in faults), faults
    assert scratch(tmp_path / "split_clean", {}) == []


def test_the_list_splits_the_layers_once_empty(tmp_path):
    layers = [("services", ["services"]), ("session", ["session"]), ("runtime", ["runtime"])]
    assert layer_check.merged(layers, {("session/a.cpp", "runtime/b.hpp")}) == [
        ("services", ["services"]), ("session", ["session", "runtime"])]
    assert layer_check.merged(layers, set()) == layers

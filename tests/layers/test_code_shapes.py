"""Two shapes the tree keeps out: a co_await that runs on one branch of an
operator (g++ 12 destroyed a temporary of such an operand twice), and a
command or tool reaching into a service's state through parts()."""
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "layer_check"))

import code_shapes  # noqa: E402


def test_the_tree_has_neither_shape():
    faults = code_shapes.check(ROOT)
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize(
    "text, caught",
    [
        ("auto c = i == 0 ? std::move(first) : co_await source.chunk(i);", [(1, "?:")]),
        ("Out out = tls ? co_await exchange(*tls, req)\n              : co_await exchange(*plain, req);",
         [(1, "?:"), (2, "?:")]),
        ("co_return ok ? co_await a() : b;", [(1, "?:")]),
        ("if (!got && !co_await clock->sleep_for(slice)) co_return;", [(1, "&&")]),
        ("if (gone(e) &&\n    co_await redialled(run)) return;", [(2, "&&")]),
        ("bool b = x || co_await f();", [(1, "||")]),
        ("x = c ? f(1, co_await g()) : z;", [(1, "?:")]),
        ("f(a ? b : c, co_await g());\nx = (a ? b : c) + co_await d();\ny = ok(a && b) + co_await e();", []),
        # Awaited first, or tested before the statement: fine.
        ("const bool slept = co_await clock->sleep_for(slice);\nif (!got && !slept) co_return;", []),
        ("if (a && b) co_await f();", []),
        ("while (!run.stop() && !(w.empty() ? x : y))\n  co_await w.changed();", []),
        ("if (auto l = take(); l && l != u) co_await l->close();", []),
        ("for (int i = 0; i < n && ok; ++i) co_await step(i);", []),
        ("if (x) { co_return co_await a(); } else co_await b();", []),
        ("co_await (recv() || clock.sleep_for(5s));", []),
        ("auto&& r = co_await f();\nconst T&& s = co_await g();", []),
        ("auto v = co_await f(cond ? 1 : 2);", []),
        # Comments and literals are not code.
        ('log("a ? b : c"); co_await f();\n// x ? co_await y : z\nchar q = \'?\'; co_await g();', []),
    ],
)
def test_a_co_await_on_one_branch_is_found(text, caught):
    assert code_shapes.conditional_awaits(text) == caught


@pytest.mark.parametrize(
    "text, lines",
    [
        ("if (core.nearby_send().parts().parked->holds(id)) return;", [1]),
        ("auto& p = svc->parts ( );", [1]),
        ("core.nearby_send().awaits_retry(id);\n// core.nearby_send().parts()\nauto s = \"parts()\";", []),
        ("std::vector<Part> parts();\nsplit_parts(x);", []),
    ],
)
def test_a_call_of_parts_is_found(text, lines):
    assert code_shapes.parts_calls(text) == lines

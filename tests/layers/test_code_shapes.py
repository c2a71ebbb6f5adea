"""Shapes the tree keeps out: a co_await that runs on one branch of an
operator (g++ 12 destroyed a temporary of such an operand twice), a
command or tool reaching into a service's state through parts(), and a
lazily started awaitable kept past the statement whose temporaries it was
given (at -O2 their slots are reused before the body reads them)."""
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "layer_check"))

import code_shapes  # noqa: E402
import lazy_awaits  # noqa: E402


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


# Declarations the kept-awaitable cases below call.
DECLS = """
asio::awaitable<bool> wait_for_any(std::initializer_list<Armed> armed, Clock& clock, std::int64_t deadline_ms);
asio::awaitable<bool> wait_all(std::vector<Armed> armed);
asio::awaitable<Status> send_text(Wire& wire, const std::string& text);
asio::awaitable<Status> send_view(Wire& wire, std::string_view text);
asio::awaitable<Status> send_bytes(Wire& wire, std::span<const std::uint8_t> bytes);
asio::awaitable<Status> send_owned(Wire& wire, std::string text);
"""


@pytest.mark.parametrize(
    "text, caught",
    [
        # The accept loop's wait: the list's array died before the race awaited it.
        ("auto heard = wait_for_any({{&lines->arrived, ticket}}, clock, deadline);\n"
         "auto got = co_await (std::move(ready) || std::move(heard));", [1]),
        ("auto op = send_text(wire, \"hello\");\nco_await std::move(op);", [1]),
        ("auto op = send_text(wire, fmt::format(\"{}\", n));\nauto r = co_await std::move(op);", [1]),
        ("auto op = send_view(wire, std::string(line));\nco_await std::move(op);", [1]),
        ("auto op = send_bytes(wire, std::vector<std::uint8_t>{1, 2});\nco_await std::move(op);", [1]),
        ("auto race = send_text(wire, make_line()) || clock.sleep_for(5s);\nco_await std::move(race);", [1]),
        ("auto task = [self, line]() -> asio::awaitable<void> { co_await self->send(line); }();\n"
         "co_await std::move(task);", [1]),
        ("asio::co_spawn(ex, send_text(wire, \"x\"), asio::detached);", [1]),
        ("runtime->spawn(send_view(wire, to_hex(id))).detach();", [1]),
        ("ops.push_back(send_text(*w, std::string(\"x\")));", [1]),
        # Awaited where made, given what lasts, or taken by value: fine.
        ("auto ok = co_await wait_for_any({{&a, t}}, clock, deadline);", []),
        ("auto heard = wait_all({{&a, t}});\nco_await std::move(heard);", []),
        ("auto op = send_view(wire, \"hello\");\nco_await std::move(op);", []),
        ("auto op = send_bytes(wire, std::span(body).subspan(4));\nco_await std::move(op);", []),
        ("auto op = send_owned(wire, std::string(\"x\"));\nco_await std::move(op);", []),
        ("const std::string line = make_line();\nauto op = send_text(wire, line);\nco_await std::move(op);", []),
        ("auto op = send_text(*self->wire, self->line);\nco_await std::move(op);", []),
        ("auto r = send_text(wire, \"x\");\nreturn r;", []),
        ("co_await asio::co_spawn(strand, send_text(wire, \"x\"), asio::use_awaitable);", []),
        ("auto v = runtime->block_on(send_text(wire, \"x\"));", []),
        ("auto read = sock.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));\n"
         "co_await (std::move(read) || clock.sleep_for(1s));", []),
        ("auto task = [](std::shared_ptr<W> w, std::string l) -> asio::awaitable<void> { co_await w->send(l); }"
         "(self, \"x\");\nco_spawn(ex, std::move(task), asio::detached);", []),
    ],
)
def test_an_awaitable_kept_past_a_temporary_it_was_given_is_found(text, caught):
    places = lazy_awaits.reference_places([("core/src/wire.hpp", code_shapes.blank(DECLS))])
    assert [line for line, _ in lazy_awaits.lazy_awaits(code_shapes.blank(text), places)] == caught

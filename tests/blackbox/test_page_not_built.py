"""The page keeps a list of commands this program answers with "not built"
(page/src/backend/not-built.ts) and shows their buttons disabled with the
reason. Each entry is asked of the real dispatcher through pn-headless: the
day one of them is built, this fails and the entry goes, so the button comes
back."""

import re
from pathlib import Path

from headless import headless, headless_env, headless_path  # noqa: F401

LIST = Path(__file__).resolve().parents[2] / "page" / "src" / "backend" / "not-built.ts"
# Arguments the command reads, so the answer is about the command and not its input.
ARGS = {}


def listed():
    body = LIST.read_text()
    block = re.search(r"NOT_BUILT_COMMANDS[^=]*= new Set(?:<string>)?\(\[(.*?)\]\)", body, re.S).group(1)
    return re.findall(r'"([a-z_]+)"', block)


def test_every_listed_command_answers_not_built(headless):  # noqa: F811
    names = listed()
    # An empty list is the goal: then nothing is asked.
    assert sorted(names) == sorted(ARGS), names
    assert headless.call("new_core", {"downloadDir": None})["ok"]
    for name in names:
        reply = headless.call(name, ARGS[name])
        assert reply["ok"] is False and reply["error"]["message"] == f"{name} is not built in this program yet", (name, reply)
    assert headless.close() == 0

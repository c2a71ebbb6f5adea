"""A configure with g++ 12, which miscompiled this tree's coroutines, stops
and names the toolchain file to use."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def gxx_major():
    if not shutil.which("g++") or not shutil.which("gcc"):
        return None
    out = subprocess.run(["g++", "-dumpversion"], capture_output=True, text=True).stdout
    m = re.match(r"(\d+)", out.strip())
    return int(m.group(1)) if m else None


@pytest.mark.skipif(gxx_major() is None or gxx_major() >= 13, reason="needs g++ before 13")
def test_a_configure_with_gxx_12_stops_naming_the_toolchain_file(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("CMAKE_TOOLCHAIN_FILE", "CMAKE_GENERATOR")}
    env.update(CC="gcc", CXX="g++")
    run = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path / "gcc")], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode != 0
    said = " ".join(run.stderr.split())
    assert "miscompiles this tree's coroutines" in said
    assert "--toolchain cmake/clang.cmake" in said
    # It stopped before looking for any library.
    assert "Found PkgConfig" not in run.stdout


@pytest.mark.skipif(shutil.which("clang++-19") is None, reason="needs clang 19 (scripts/install-deps)")
def test_a_plain_configure_builds_what_the_run_script_builds(tmp_path):
    """`cmake -S . -B build` with nothing chosen: clang 19 and the optimized
    configuration users run, not the compiler's default at -O0."""
    env = {k: v for k, v in os.environ.items() if k not in ("CC", "CXX", "CMAKE_TOOLCHAIN_FILE", "CMAKE_BUILD_TYPE")}
    run = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path / "plain"), "-DPN_BUILD_TESTS=OFF",
                          "-DPN_BUILD_SHELL=OFF", "-DPN_BUILD_PAGE=OFF"],
                         env=env, capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stderr
    cache = (tmp_path / "plain" / "CMakeCache.txt").read_text()
    compiler = "".join(p.read_text() for p in (tmp_path / "plain" / "CMakeFiles").glob("*/CMakeCXXCompiler.cmake"))
    assert re.search(r'^set\(CMAKE_CXX_COMPILER ".*clang\+\+-19"\)$', compiler, re.M), compiler[:800]
    assert re.search(r"^CMAKE_BUILD_TYPE:\w+=RelWithDebInfo$", cache, re.M)
    assert re.search(r"^CMAKE_CXX_FLAGS_RELWITHDEBINFO:\w+=-O2 -g1 -DNDEBUG$", cache, re.M)

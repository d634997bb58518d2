#!/usr/bin/env python3
"""The compiler cache set-up of cmake/CompilerCache.cmake, on a small project.

A header reached through a precompiled header, built in one folder, then in
copies in other folders (as fresh clones would be):
- a copy's compiles are cache hits, the precompiled header's included;
- after the header changes, the copy compiles again and the program shows the
  new value: no stale object from the cache;
- the old header back, in that folder or a fresh copy, is served the first
  build's objects again.

The cache is a private one in a temporary folder, so neither the developer's
cache nor its state matters. Exits 77 (skipped) without ccache.

Usage: check_compiler_cache.py SOURCE_DIR
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

CMAKE_LISTS = """cmake_minimum_required(VERSION 3.25)
project(pch_cache_probe LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
include({module})
zephra_use_compiler_cache(${{CMAKE_SOURCE_DIR}})
add_executable(probe main.cpp other.cpp)
target_include_directories(probe SYSTEM PRIVATE ${{CMAKE_SOURCE_DIR}}/include)
target_compile_options(probe PRIVATE -g)
target_precompile_headers(probe PRIVATE <probe_value.h>)
"""

MAIN = """#include <cstdio>
int other_value();
int main() { std::printf("%d %d\\n", probe_value, other_value()); }
"""

OTHER = "int other_value() { return probe_value * 10; }\n"


def header(value):
    return f"#pragma once\ninline constexpr int probe_value = {value};\n"


def run(cmd, cwd, env):
    done = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(map(str, cmd))} failed in {cwd}:\n{done.stdout}")
    return done.stdout


def stats(env):
    out = run(["ccache", "--print-stats"], "/", env)
    values = dict(line.split("\t", 1) for line in out.splitlines() if "\t" in line)
    hits = int(values.get("direct_cache_hit", 0)) + int(values.get("preprocessed_cache_hit", 0))
    misses = int(values.get("cache_miss", 0))
    return hits, misses


def build(tree, env):
    """Configures (first time), builds, runs the program; answers its output
    and the cache's hits and misses for this build."""
    run(["ccache", "--zero-stats"], "/", env)
    if not (tree / "build").exists():
        run(["cmake", "-S", ".", "-B", "build", "-G", "Ninja"], tree, env)
    run(["cmake", "--build", "build"], tree, env)
    output = run([str(tree / "build" / "probe")], tree, env).strip()
    return output, stats(env)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source_dir = pathlib.Path(sys.argv[1]).resolve()
    if not shutil.which("ccache"):
        print("ccache is not installed: nothing to check")
        return 77
    failures = []

    def expect(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="zephra-ccache-") as tmp:
        tmp = pathlib.Path(tmp)
        env = dict(os.environ, CCACHE_DIR=str(tmp / "cache"))
        for name in ("CCACHE_DISABLE", "CCACHE_RECACHE", "CCACHE_READONLY"):
            env.pop(name, None)
        first = tmp / "first" / "checkout"
        (first / "include").mkdir(parents=True)
        (first / "CMakeLists.txt").write_text(
            CMAKE_LISTS.format(module=source_dir / "cmake" / "CompilerCache.cmake"))
        (first / "main.cpp").write_text(MAIN)
        (first / "other.cpp").write_text(OTHER)
        (first / "include" / "probe_value.h").write_text(header(1))

        output, (hits, misses) = build(first, env)
        expect(output == "1 10", f"first build runs with the header's value (printed {output!r})")
        expect(misses == 3, f"first build compiles the precompiled header and both sources ({misses} misses)")

        def copy_served_from_cache(dest, want, what):
            shutil.copytree(first, dest, ignore=shutil.ignore_patterns("build"))
            output, (hits, misses) = build(dest, env)
            expect(output == want, f"{what} runs with the first build's values (printed {output!r})")
            expect(hits == 3 and misses == 0, f"{what} is served from the cache ({hits} hits, {misses} misses)")

        second = tmp / "second" / "elsewhere"
        copy_served_from_cache(second, "1 10", "a copy in another folder")

        (second / "include" / "probe_value.h").write_text(header(2))
        output, (hits, misses) = build(second, env)
        expect(output == "2 20", f"a changed header reaches the program (printed {output!r})")
        expect(hits == 0 and misses == 3,
               f"a changed header compiles the precompiled header and its users again ({hits} hits, {misses} misses)")

        (second / "include" / "probe_value.h").write_text(header(1))
        output, (hits, misses) = build(second, env)
        expect(output == "1 10", f"the old header back runs the old value (printed {output!r})")
        expect(hits == 3 and misses == 0,
               f"the old header back in the same folder is served again ({hits} hits, {misses} misses)")

        copy_served_from_cache(tmp / "third" / "again", "1 10", "after that change, a fresh copy of the first")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

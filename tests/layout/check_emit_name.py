#!/usr/bin/env python3
"""Checks that nothing in the C++ sources is named "emit".

Qt defines `emit` as an empty macro, so a function, parameter or variable
of that name compiles `emit(x)` to `(x)`: the value is built and thrown
away, silently (an event sink of that name delivers nothing). The word may
only stand where Qt means it, before a signal's name: `emit done(x);`.

Looks at src/, tests/ and bench/; comments and string literals are skipped.
Prints one line per use and exits 1 when there is any.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
# The word followed by what only a name can be followed by: a call, the end
# of a parameter, an assignment, a subscript, a member access.
misuse = re.compile(r"\bemit\s*(\(|,|\)|=(?!=)|;|\[|\.|->|\{)")
# Comments and literals, removed before the search (raw strings first).
noise = re.compile(r'R"(?P<d>[^(\s]*)\(.*?\)(?P=d)"|//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                   re.S)

failures = []
for folder in ("src", "tests", "bench"):
    for path in sorted((root / folder).rglob("*")):
        if path.suffix not in (".cpp", ".h", ".hpp", ".cc", ".mm") or not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        code = noise.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
        for m in misuse.finditer(code):
            line = code.count("\n", 0, m.start()) + 1
            failures.append(f"{path.relative_to(root)}:{line}: a name \"emit\" (Qt defines it away): "
                            f"{text.splitlines()[line - 1].strip()}")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)

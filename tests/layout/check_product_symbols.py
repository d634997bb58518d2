#!/usr/bin/env python3
"""Checks that the product binaries hold no other system's code.

Usage: check_product_symbols.py <test-only library (.a)> <product binary>...

Fails when a product binary (the core and widget libraries, the program)
defines a global symbol that the test-only library defines too (the macOS
and Windows code and the stand-ins of a Linux build), or any symbol of the
macOS/Windows namespaces or of a stand-in. Template instances and inline
functions (weak symbols) may be in both and are not compared.

Prints one line per finding and exits 1 when there is any.
"""
import re
import subprocess
import sys

STRONG = set("TDBRG")
# A symbol of those namespaces (not one that only names their types, like an
# entry of system_entries.h) or of a stand-in.
NAMES = re.compile(r"^zephra::platform::(mac|win|mac_api|win_api)::|\bstandin_|Standin")


def defined(path):
    """(type, raw name, demangled name) of each defined symbol."""
    out = []
    raw = subprocess.run(["nm", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    dem = subprocess.run(["nm", "-C", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    for a, b in zip(raw.splitlines(), dem.splitlines()):
        pa, pb = a.split(" ", 2), b.split(" ", 2)
        if len(pa) == 3 and len(pb) == 3:
            out.append((pa[1], pa[2], pb[2]))
    return out


test_only, products = sys.argv[1], sys.argv[2:]
foreign = {raw: name for kind, raw, name in defined(test_only) if kind in STRONG}
if not foreign:
    print(f"{test_only}: no strong symbols found; nothing to compare")
    sys.exit(1)

problems = []
for product in products:
    for kind, raw, name in defined(product):
        if kind in STRONG and raw in foreign:
            problems.append(f"{product}: defines {name}, which is another system's code or a stand-in")
        elif NAMES.search(name):
            problems.append(f"{product}: defines {name} ({kind})")

for p in problems:
    print(p)
if problems:
    sys.exit(1)
print(f"no other system's code in {len(products)} product binaries ({len(foreign)} test-only symbols compared)")

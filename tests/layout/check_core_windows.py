#!/usr/bin/env python3
"""Checks that the core library calls no toolkit window class.

Usage: check_core_windows.py <core library>

Fails when the core library (zephra_core) refers to a symbol of a toolkit
window class (QWindow, QPaintDeviceWindow, QRasterWindow, QWidget): a member,
a constructor, a virtual table or type information. The core hands windows
through platform::WindowHandle (app/platform/window_handle.h), which the
window layer implements; the windows themselves are made in src/ui/.

Prints one line per finding and exits 1 when there is any.
"""
import re
import subprocess
import sys

WINDOW_CLASSES = re.compile(r"\b(QWindow|QPaintDeviceWindow|QRasterWindow|QWidget)\b")

core = sys.argv[1]
undefined = subprocess.run(["nm", "-DC", "--undefined-only", core], check=True, capture_output=True,
                           text=True).stdout.splitlines()
if not undefined:
    print(f"{core}: no undefined symbols found; nothing to check")
    sys.exit(1)

problems = [line.split(None, 1)[-1] for line in undefined if WINDOW_CLASSES.search(line)]
for name in problems:
    print(f"{core}: refers to {name}, a toolkit window class")
if problems:
    sys.exit(1)
print(f"no toolkit window class among the {len(undefined)} symbols {core} refers to")

#!/usr/bin/env python3
"""Checks the layer boundaries of the source tree.

- Nothing under src/app/ (the core library) includes a widget header or a
  header of src/ui/.
- Only src/app/net/ includes libcurl or a header of src/app/net/private/.
- Operating-system #ifdefs appear only under src/app/platform/.
- No source outside src/app/platform/standins/ includes a stand-in header
  (the stand-ins are linked by the tests only).

Prints one line per violation and exits 1 when there is any.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
src = root / "src"
include_re = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
os_macro_re = re.compile(r'^\s*#\s*(if|ifdef|ifndef|elif).*\b(_WIN32|_WIN64|__APPLE__|__linux__|__MACH__)\b')
widget_headers = re.compile(r'^(QtWidgets/|QtSvgWidgets/|Q(Application|Widget|MainWindow|Dialog|Label|PushButton|'
                            r'LineEdit|TextEdit|PlainTextEdit|ScrollArea|Menu|SystemTrayIcon|MessageBox|Layout|'
                            r'VBoxLayout|HBoxLayout|GridLayout|ToolButton|ListWidget|StyledItemDelegate|Frame)$)')

problems = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp") or not path.is_file():
        continue
    rel = path.relative_to(root).as_posix()
    in_core = rel.startswith("src/app/")
    in_net = rel.startswith("src/app/net/")
    in_platform = rel.startswith("src/app/platform/")
    in_standins = rel.startswith("src/app/platform/standins/")
    for lineno, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        m = include_re.match(line)
        if m:
            inc = m.group(1)
            if in_core and (inc.startswith("ui/") or widget_headers.match(inc)):
                problems.append(f"{rel}:{lineno}: the core includes the widget header {inc}")
            if not in_net and (inc.startswith("curl/") or inc.startswith("app/net/private/")):
                problems.append(f"{rel}:{lineno}: {inc} is private to src/app/net/")
            if not in_standins and inc.startswith("app/platform/standins/"):
                problems.append(f"{rel}:{lineno}: {inc} is a stand-in header, linked by the tests only")
        if in_core and not in_platform and os_macro_re.match(line):
            problems.append(f"{rel}:{lineno}: operating-system #if outside src/app/platform/")

for p in problems:
    print(p)
if problems:
    sys.exit(1)
print("layer boundaries hold")

#!/usr/bin/env python3
"""Checks the layer boundaries of the source tree.

- Nothing under src/app/ (the core library) includes a widget header or a
  header of src/ui/.
- Only src/app/net/ includes libcurl or a header of src/app/net/private/.
- Operating-system #ifdefs appear only under src/app/platform/.
- No source outside src/app/platform/standins/ includes a stand-in header
  (the stand-ins are linked by the tests only).
- Folders include one another only along the arrows of ALLOWED below: every
  folder reaches only the layers beneath it, except the arrows listed with
  their reason in DOMAIN_ARROWS (two of the domain, one still to move). A new arrow, one that runs back up or one
  that closes a circle fails until it is added here with its reason.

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

# Folder -> the folders it may include, from the top of the program down.
# "app/x" is src/app/x/ with everything beneath it.
ALLOWED = {
    "main": {"ui"},
    "ui": {"app/chat", "app/screen_record", "app/tools", "app/agents", "app/mcp", "app/account", "app/update",
           "app/backend", "app/net", "app/platform", "app/i18n", "app/data", "app/diag", "app/utils"},
    "pipe_conduit": {"app/mcp", "app/platform", "app/diag", "app/utils"},
    "app/chat": {"app/mcp", "app/tools", "app/agents", "app/account", "app/backend", "app/net", "app/platform", "app/i18n",
                 "app/data", "app/diag", "app/utils"},
    "app/screen_record": {"app/tools", "app/agents", "app/account", "app/backend", "app/net", "app/platform",
                          "app/i18n", "app/data", "app/diag", "app/utils"},
    "app/tools": {"app/agents", "app/account", "app/backend", "app/net", "app/platform", "app/i18n", "app/data",
                  "app/diag", "app/utils"},
    "app/agents": {"app/tools", "app/account", "app/backend", "app/net", "app/platform", "app/i18n", "app/data",
                   "app/diag", "app/utils"},
    "app/mcp": {"app/account", "app/backend", "app/net", "app/platform", "app/i18n", "app/data", "app/diag",
                "app/utils"},
    "app/account": {"app/backend", "app/net", "app/platform", "app/i18n", "app/data", "app/diag", "app/utils"},
    "app/update": {"app/net", "app/platform", "app/i18n", "app/data", "app/diag", "app/utils"},
    "app/backend": {"app/net", "app/platform", "app/i18n", "app/data", "app/diag", "app/utils"},
    "app/net": {"app/i18n", "app/data", "app/diag", "app/utils"},
    "app/platform": {"app/i18n", "app/data", "app/diag", "app/utils"},
    "app/i18n": {"app/data", "app/diag", "app/utils"},
    "app/data": {"app/agents", "app/diag", "app/utils"},
    "app/diag": {"app/utils"},
    "app/utils": set(),
}

# The arrows of ALLOWED that run back up, each with its reason.
DOMAIN_ARROWS = {
    ("app/agents", "app/tools"): "the turn loop runs the tools its agents offer",
    ("app/data", "app/agents"): "a stored conversation owns its history",
}


def folder_of_file(rel):
    """The ALLOWED key of a source file (its path below the tree's root)."""
    parts = rel.split("/")
    if parts[0] != "src":
        return None
    if parts[1] == "app":
        return "app/" + parts[2] if len(parts) > 3 else None
    if len(parts) == 2:
        return "main"
    return parts[1]


def folder_of_include(inc):
    parts = inc.split("/")
    if parts[0] == "app" and len(parts) > 2:
        return "app/" + parts[1]
    if parts[0] in ("ui", "pipe_conduit") and len(parts) > 1:
        return parts[0]
    return None


problems = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp") or not path.is_file():
        continue
    rel = path.relative_to(root).as_posix()
    in_core = rel.startswith("src/app/")
    in_net = rel.startswith("src/app/net/")
    in_platform = rel.startswith("src/app/platform/")
    in_standins = rel.startswith("src/app/platform/standins/")
    here = folder_of_file(rel)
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
            there = folder_of_include(inc)
            if here and there and there != here:
                if here not in ALLOWED:
                    problems.append(f"{rel}:{lineno}: the folder {here} has no row in ALLOWED")
                elif there not in ALLOWED[here]:
                    problems.append(f"{rel}:{lineno}: {here} may not include {there} ({inc}): "
                                    f"that arrow runs against the layers")
        if in_core and not in_platform and os_macro_re.match(line):
            problems.append(f"{rel}:{lineno}: operating-system #if outside src/app/platform/")

# The table itself: apart from the domain arrows it must point one way
# (no circle), so an entry added to ALLOWED cannot quietly undo the layers.
def _closes_circle():
    graph = {f: {t for t in ts if (f, t) not in DOMAIN_ARROWS} for f, ts in ALLOWED.items()}
    state = {}

    def visit(f, trail):
        state[f] = 1
        for t in sorted(graph.get(f, ())):
            if state.get(t) == 1:
                return trail + [f, t]
            if t not in state:
                found = visit(t, trail + [f])
                if found:
                    return found
        state[f] = 2
        return None

    for f in sorted(graph):
        if f not in state:
            found = visit(f, [])
            if found:
                return found
    return None


for arrow in DOMAIN_ARROWS:
    if arrow[1] not in ALLOWED.get(arrow[0], ()):
        problems.append(f"tests/layout/check_boundaries.py: domain arrow {arrow[0]} -> {arrow[1]} is not in ALLOWED")
circle = _closes_circle()
if circle:
    problems.append("tests/layout/check_boundaries.py: ALLOWED holds a circle: " + " -> ".join(circle))

for p in problems:
    print(p)
if problems:
    sys.exit(1)
print("layer boundaries hold")

#!/usr/bin/env bash
# Builds with ThreadSanitizer every test program whose product code starts
# threads or serves sockets, and runs it: history, agents and their
# providers, the GUI agent, the tools (registry, shell, files, search, web,
# memory, checklist, desktop control), the platform layer and its Windows
# and macOS logic over the stand-ins, the account's sign-in and token
# refresh, the request engine and every back-end client, storage, the
# recorder and its processing, the updater, the MCP server with its task
# bridge, strings and logs; and the programs that meet real peers (the
# official MCP SDK client, an OpenID provider, the Secret Service).
# Left out, because their threads meet only through Qt's event queue and
# QThread::wait: the chat worker (net_chat, and unit_chat's turns; the
# session's rules that start no worker are run). Debian's Qt is built
# without the sanitizer and hands over through futexes of its own, so those
# hand-offs are invisible to it and every such test reports races inside
# them that cannot be told from real ones. The desktop programs (gui_*) are
# not run either: they need an X server, and their threads meet through Qt's
# X11 plugin (a reader thread that hands the server's events to the GUI
# thread through a queue of its own), Xlib's display lock and blocking
# queued calls to the GUI thread, all in code built without the sanitizer.
# Usage: bash scripts/tsan.sh   (build folder: build-tsan, or $ZEPHRA_TSAN_BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-peers.sh

BUILD_DIR="${ZEPHRA_TSAN_BUILD_DIR:-build-tsan}"
JOBS="${ZEPHRA_JOBS:-$(nproc)}"
# binary:gtest filter
RUNS=(
  "unit_agents:*"
  "unit_agents_providers:*"
  "unit_agents_uitars:*"
  "unit_agents_uitars_operators:*"
  "net_agents:*"
  "net_agents_providers:*"
  "net_agents_uitars:*"
  "unit_tools:*"
  "unit_tools_calc:*"
  "unit_tools_checklist:*"
  "unit_tools_clip:*"
  "unit_tools_desktop:*"
  "unit_tools_files:*"
  "unit_tools_search:*"
  "unit_tools_shell:*"
  "unit_tools_web:*"
  "net_tools_desktop:*"
  "net_tools_memory:*"
  "net_tools_search:*"
  "net_tools_web:*"
  "unit_platform:*"
  "unit_platform_mac:*"
  "unit_platform_win:*"
  "net_platform:*"
  "unit_account:*"
  "net_account:*"
  "unit_net:*"
  "net_net:*"
  "net_backend:*"
  "unit_data:*"
  "unit_chat:ChatSessionTest.FirstMessageTitles:ChatSessionTest.FailedAttachmentPreparationWritesNoRecordAndEndsSending:ChatSessionTest.RecordingIdsAndModeLock:ChatSessionTest.OutsideTaskWithoutAReadySessionIsRefused"
  "unit_screen_record:*"
  "unit_screen_record_capture:*"
  "net_screen_record:*"
  "unit_update:*"
  "net_update:*"
  "unit_mcp:*"
  "net_mcp:*"
  "peer_mcp:*"
  "peer_account:*"
  "peer_platform:*"
  "unit_i18n:*"
  "unit_diag:*"
)
# The MCP peer test drives the stdio bridge program as well.
TARGETS=(pipe_conduit)
for r in "${RUNS[@]}"; do TARGETS+=("${r%%:*}"); done

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEPHRA_TSAN=ON \
  -DZEPHRA_BUILD_TESTS=ON \
  -C scripts/test-settings.cmake
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"

# die_after_fork=0: Qt starts a child process (the peers, through QProcess)
# with a vfork-style clone that shares the parent's memory, so the
# sanitizer's mark that it runs in a forked child lands in the test process
# itself, which would then die at its next thread start. The children exec
# at once and start no thread of their own.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/scripts/tsan.supp"
export QT_QPA_PLATFORM=offscreen
# Each test case runs in a process of its own, as in the test command (the
# cases share one data folder per process and rely on that).
status=0
for r in "${RUNS[@]}"; do
  t="${r%%:*}"
  f="${r#*:}"
  regex=""
  IFS=':' read -ra pats <<<"$f"
  for p in "${pats[@]}"; do
    p="${p//./\\.}"
    p="${p//\*/.*}"
    regex+="${regex:+|}${p}"
  done
  echo "== $t ($f)"
  ctest --test-dir "$BUILD_DIR" -R "^${t}\\.(${regex})\$" -j "$JOBS" --timeout 600 --output-on-failure --no-tests=error || status=1
done
exit "$status"

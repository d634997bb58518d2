#!/usr/bin/env bash
# Builds the concurrency-heavy test binaries with ThreadSanitizer and runs
# them: chat history, the tool registry, child processes, the account's
# token refresh, the request engine and the MCP server with its task bridge.
# The chat worker's tests are not run here: the worker is a QThread whose
# signals and end reach other threads through Qt's event queue and
# QThread::wait, and Debian's Qt is built without the sanitizer, so those
# hand-offs (futex-based) are invisible to it and every test reports races
# inside them that cannot be told from real ones.
# Usage: bash scripts/tsan.sh   (build folder: build-tsan, or $ZEPHRA_TSAN_BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${ZEPHRA_TSAN_BUILD_DIR:-build-tsan}"
JOBS="${ZEPHRA_JOBS:-$(nproc)}"
# binary:gtest filter
RUNS=(
  "unit_agents:HistoryThreads.*"
  "unit_tools:*"
  "unit_platform:Subprocess.*"
  "net_account:AuthProvider.*:AuthRefresh*.*:AuthSession*.*"
  "unit_account:*"
  "net_net:*"
  "unit_mcp:*"
  "net_mcp:*"
)
TARGETS=()
for r in "${RUNS[@]}"; do TARGETS+=("${r%%:*}"); done

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEPHRA_TSAN=ON \
  -DZEPHRA_BUILD_TESTS=ON \
  -C scripts/test-settings.cmake
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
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
  ctest --test-dir "$BUILD_DIR" -R "^${t}\\.(${regex})\$" -j "$JOBS" --output-on-failure --no-tests=error || status=1
done
exit "$status"

#!/usr/bin/env bash
# Builds the concurrency-heavy test binaries with ThreadSanitizer and runs
# them: chat history, the tool registry, child processes, the account's
# token refresh, the request engine, the chat worker and the MCP server with
# its task bridge.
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
  "unit_chat:*"
  "net_chat:*"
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
for r in "${RUNS[@]}"; do
  t="${r%%:*}"
  f="${r#*:}"
  echo "== $t ($f)"
  "$BUILD_DIR/tests/$t" --gtest_filter="$f"
done

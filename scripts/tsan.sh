#!/usr/bin/env bash
# Builds the concurrency stress tests with ThreadSanitizer and runs them.
# Usage: bash scripts/tsan.sh   (build folder: build-tsan, or $ZEPHRA_TSAN_BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${ZEPHRA_TSAN_BUILD_DIR:-build-tsan}"
JOBS="${ZEPHRA_JOBS:-$(nproc)}"
# Stress-test binaries that run under ThreadSanitizer.
TARGETS=(unit_agents)
FILTER="HistoryThreads.*"

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEPHRA_TSAN=ON \
  -DZEPHRA_BUILD_TESTS=ON \
  -C scripts/test-settings.cmake
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export QT_QPA_PLATFORM=offscreen
for t in "${TARGETS[@]}"; do
  "$BUILD_DIR/tests/$t" --gtest_filter="$FILTER"
done

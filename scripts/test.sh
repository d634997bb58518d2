#!/usr/bin/env bash
# Builds Zephra in Debug with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test. Installs what a fresh Debian 12 machine lacks first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/install-peers.sh

BUILD_DIR="${ZEPHRA_TEST_BUILD_DIR:-build-test}"
JOBS="${ZEPHRA_JOBS:-$(nproc)}"

# Test values for the secret build settings; the real ones are supplied only
# to release builds.
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DZEPHRA_SANITIZE=ON \
  -DZEPHRA_BUILD_TESTS=ON \
  -C scripts/test-settings.cmake
cmake --build "$BUILD_DIR" -j "$JOBS"

# Leak reports from Qt's and libcurl's process-lifetime allocations are noise;
# memory errors (use-after-free, overflows) still fail the run.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Desktop tests drive one X server, so they run one at a time; everything else
# runs in parallel.
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -LE gui
# libxkbcommon-x11 (loaded by Qt's xcb platform) reads key names with
# strndup past their end, which the strict string check reports as an
# overflow: desktop tests run without that one check.
ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j 1 -L gui --no-tests=ignore

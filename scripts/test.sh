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

# Windows: the Win32 layer and the Qt-free modules over it, cross-built with
# MinGW-w64 into a folder of its own and run under Wine on a private X
# server, in a Wine prefix under that folder. Every wait is bounded.
WIN_BUILD_DIR="${ZEPHRA_WIN_BUILD_DIR:-build-win}"
cmake -S tests/windows -B "$WIN_BUILD_DIR" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
cmake --build "$WIN_BUILD_DIR" -j "$JOBS"
WINEPREFIX="$(cd "$WIN_BUILD_DIR" && pwd)/wineprefix" WINEDEBUG=-all WINEARCH=win64 \
  WINEDLLOVERRIDES="mscoree=;mshtml=" \
  timeout 900 xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" sh -c '
    timeout 300 wineboot -i >/dev/null 2>&1 || { echo "the Wine prefix could not be initialised"; exit 1; }
    timeout 120 wineserver -w
    cd "$0" && timeout 600 wine zephra_windows_tests.exe
    rc=$?
    timeout 60 wineserver -w || wineserver -k
    exit $rc' "$WIN_BUILD_DIR"

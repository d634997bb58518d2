#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ZEPHRA_BENCH_BUILD_DIR:-build-bench}"
JOBS="${ZEPHRA_JOBS:-$(nproc)}"
# The test values of the build settings: benchmarks scramble files with the
# local key and must never reach a real back end.
# The screenshot benchmark compares with Pillow on the system Python.
# The start-up benchmark compares with a bare PyQt6 window.
if ! /usr/bin/python3 -c 'import PIL' 2>/dev/null || ! /usr/bin/python3 -c 'import PyQt6.QtWidgets' 2>/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends python3-pil python3-pyqt6 || true
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEPHRA_BUILD_TESTS=OFF -DZEPHRA_BUILD_BENCH=ON \
  -C scripts/test-settings.cmake
cmake --build "$BUILD_DIR" -j "$JOBS"
# Google Benchmark programs run each case ZEPHRA_BENCH_REPS times (5 by
# default) and report the median, mean and spread, as the README quotes
# medians; arguments given to this script go to them only. The other
# programs take their own repetition counts and print their own medians.
REPS="${ZEPHRA_BENCH_REPS:-5}"
for b in "$BUILD_DIR"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  if grep -q -a -- "benchmark_repetitions" "$b"; then
    "$b" --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true "$@"
  else
    "$b"
  fi
done

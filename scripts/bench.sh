#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs them all, each
# with the arguments and on the display the README's "Performance" section
# quotes, and prints the load average before and after each one (the README
# states it beside every figure).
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
# Some benchmarks can be run alone, by name (builds only them):
# ZEPHRA_BENCH_ONLY="recording_capture desk_capture".
ONLY="${ZEPHRA_BENCH_ONLY:-}"
if [ -n "$ONLY" ]; then
  targets=()
  for name in $ONLY; do targets+=("bench_$name"); done
  cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}"
else
  cmake --build "$BUILD_DIR" -j "$JOBS"
fi
# Google Benchmark programs run each case ZEPHRA_BENCH_REPS times (5 by
# default) and report the median, mean and spread, as the README quotes
# medians; arguments given to this script go to them only. The other
# programs take their own repetition counts and print their own medians.
REPS="${ZEPHRA_BENCH_REPS:-5}"
# A 1920x1080 X server of its own for the programs that need a display.
XVFB=(xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp")
# The whole recording of bench_recording_capture lasts this many minutes.
CAPTURE_MINUTES="${ZEPHRA_BENCH_CAPTURE_MINUTES:-10}"
FAILED=()

load() { cut -d' ' -f1-3 /proc/loadavg; }

run() {
  local name="$1"
  shift
  echo "== $name (load average $(load))"
  local rc=0
  "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "!! $name exited with status $rc"
    FAILED+=("$name")
  fi
  echo "== end of $name (load average $(load))"
}

for b in "$BUILD_DIR"/bench/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  name="$(basename "$b")"
  name="${name#bench_}"
  [ -z "$ONLY" ] || [[ " $ONLY " == *" $name "* ]] || continue
  case "$name" in
    update_download)
      # 500 MB, nine alternating rounds.
      run "$name" "$b" 500 9 ;;
    mcp_round_trip)
      # 3,000 calls (750 through the bridge), without and with a 120 KiB
      # screenshot in the reply.
      run "$name (no screenshot)" "$b" 3000 0
      run "$name (120 KiB screenshot)" "$b" 3000 120 ;;
    chat_render)
      # Qt's offscreen platform, then a real X server through xcb.
      run "$name (offscreen)" env QT_QPA_PLATFORM=offscreen "$b"
      run "$name (xcb under Xvfb)" env -u DISPLAY QT_QPA_PLATFORM=xcb "${XVFB[@]}" "$b" ;;
    chat_markdown)
      # Degenerate replies beside ordinary ones: offscreen, then through xcb.
      run "$name (offscreen)" env QT_QPA_PLATFORM=offscreen "$b"
      run "$name (xcb under Xvfb)" env -u DISPLAY QT_QPA_PLATFORM=xcb "${XVFB[@]}" "$b" ;;
    todo_activity)
      # The checklist panel's activity view, hidden and shown, through xcb.
      run "$name (xcb under Xvfb)" env -u DISPLAY QT_QPA_PLATFORM=xcb "${XVFB[@]}" "$b" ;;
    recording_capture)
      run "$name" env -u DISPLAY "${XVFB[@]}" "$b" --capture-minutes="$CAPTURE_MINUTES" ;;
    gui_agent_step)
      run "$name" env -u DISPLAY QT_QPA_PLATFORM=xcb "${XVFB[@]}" "$b" --benchmark_repetitions="$REPS" \
        --benchmark_report_aggregates_only=true "$@" ;;
    desk_capture)
      # On xvfb-run's server (the program can start one of its own, but
      # one that -displayfd numbers can collide with another user's).
      run "$name" env -u DISPLAY "${XVFB[@]}" sh -c 'ZEPHRA_BENCH_DISPLAY="$DISPLAY" exec "$0"' "$b" ;;
    chat_startup)
      # It starts an X server of its own. ZEPHRA_BENCH_STARTUP_ROUNDS sets
      # the rounds (5 by default); ZEPHRA_BENCH_STARTUP_OTHER names the
      # zephra programs of other builds to start beside this one.
      # shellcheck disable=SC2086
      run "$name" env -u DISPLAY "$b" "${ZEPHRA_BENCH_STARTUP_ROUNDS:-5}" ${ZEPHRA_BENCH_STARTUP_OTHER:-} ;;
    *)
      # Google Benchmark programs link its shared library (the flag's name
      # is in the library, not in the program).
      if ldd "$b" | grep -q libbenchmark; then
        run "$name" "$b" --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true "$@"
      else
        run "$name" "$b"
      fi ;;
  esac
done
if [ "${#FAILED[@]}" -gt 0 ]; then
  echo "benchmarks that failed: ${FAILED[*]}"
  exit 1
fi

#!/usr/bin/env bash
# Builds one libFuzzer target per reader of outside text (tests/fuzz/:
# readers.h names them) with clang 16, AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build folder of its own, and runs each for
# a given time, seeded with the tests' inputs (tests/fuzz/seeds/) and every
# input found before (tests/fuzz/cases/). A target fails on a crash, a
# sanitizer report, an exception its reader lets out, one input taking more
# than 10 s, or more than 2 GiB of memory; what it found lies in
# <build>/artifacts/<reader>/, its log in <build>/logs/<reader>.log.
# A found input belongs in tests/fuzz/cases/<reader>/ once its fault is
# fixed: the ordinary test command replays it (net_fuzz).
#
# Usage: bash scripts/fuzz.sh [SECONDS] [READER...]
#   SECONDS              time per target (default 60, or $ZEPHRA_FUZZ_SECONDS)
#   READER...            only these targets (default: all)
#   ZEPHRA_FUZZ_JOBS     targets run at once (default 4)
#   ZEPHRA_JOBS          compile jobs (default 4)
#   ZEPHRA_FUZZ_BUILD_DIR  build folder (default build-fuzz)
#   ZEPHRA_FUZZ_MAX_LEN  longest input tried, in bytes (default 32768)
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET="${ZEPHRA_FUZZ_SECONDS:-60}"
if [ "$#" -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  SECONDS_PER_TARGET="$1"
  shift
fi
BUILD_DIR="${ZEPHRA_FUZZ_BUILD_DIR:-build-fuzz}"
JOBS="${ZEPHRA_JOBS:-4}"
RUN_JOBS="${ZEPHRA_FUZZ_JOBS:-4}"
MAX_LEN="${ZEPHRA_FUZZ_MAX_LEN:-32768}"

# Debian 12's clang 16 and its sanitizer and libFuzzer run-times (clang 14
# does not compile the sources), with the project's own packages.
bash scripts/install-deps.sh
PKGS=(clang-16 libclang-rt-16-dev)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The targets tests/fuzz/CMakeLists.txt lists (ZEPHRA_FUZZ_READERS).
read -ra READERS <<<"$(sed -n '/^set(ZEPHRA_FUZZ_READERS/,/)/p' tests/fuzz/CMakeLists.txt |
  sed -e 's/set(ZEPHRA_FUZZ_READERS//' -e 's/)//' | tr '\n' ' ')"
if [ "$#" -gt 0 ]; then
  for r in "$@"; do
    [[ " ${READERS[*]} " == *" $r "* ]] || { echo "no fuzz target named $r (known: ${READERS[*]})" >&2; exit 2; }
  done
  READERS=("$@")
fi

CC=clang-16 CXX=clang++-16 cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEPHRA_FUZZ=ON \
  -DZEPHRA_BUILD_TESTS=OFF \
  -C scripts/test-settings.cmake >/dev/null
TARGETS=()
for r in "${READERS[@]}"; do TARGETS+=("fuzz_$r"); done
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"

# Leak reports from Qt's and libcurl's process-lifetime allocations are noise
# (as in the test command); a reader that keeps growing still meets the
# memory limit.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen

mkdir -p "$BUILD_DIR/logs" "$BUILD_DIR/corpus" "$BUILD_DIR/artifacts"

run_target() {
  local r="$1"
  local corpus="$BUILD_DIR/corpus/$r" artifacts="$BUILD_DIR/artifacts/$r/"
  mkdir -p "$corpus" "$artifacts"
  local inputs=()
  for d in "tests/fuzz/seeds/$r" "tests/fuzz/cases/$r"; do [ -d "$d" ] && inputs+=("$d"); done
  local start=$SECONDS rc=0
  "$BUILD_DIR/fuzz/fuzz_$r" \
    -max_total_time="$SECONDS_PER_TARGET" \
    -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -max_len="$MAX_LEN" \
    -detect_leaks=0 \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts" \
    "$corpus" "${inputs[@]}" \
    >"$BUILD_DIR/logs/$r.log" 2>&1 || rc=$?
  local runs
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD_DIR/logs/$r.log" | grep -o '[0-9]*$' || true)"
  if [ "$rc" -eq 0 ]; then
    echo "ok      $r ($((SECONDS - start)) s, ${runs:-?} inputs)"
  else
    local what
    what="$(grep -m1 -E '^==[0-9]+==ERROR|^SUMMARY|ALARM: working on the last Unit for|out-of-memory|let an exception out|runtime error' \
      "$BUILD_DIR/logs/$r.log" || true)"
    echo "FAILED  $r ($((SECONDS - start)) s): ${what:-exit $rc}; see $BUILD_DIR/logs/$r.log and $artifacts"
    return 1
  fi
}

echo "== ${#READERS[@]} targets, $SECONDS_PER_TARGET s each, $RUN_JOBS at a time"
status=0
running=0
for r in "${READERS[@]}"; do
  if [ "$running" -ge "$RUN_JOBS" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$r" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
[ "$status" -eq 0 ] && echo "== every target ran without a finding" || echo "== some targets failed"
exit "$status"

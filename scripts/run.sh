#!/usr/bin/env bash
# Builds Zephra in Release and starts it. Installs what a fresh Debian 12
# machine lacks first. Deployment settings can be passed as -D options in
# ZEPHRA_CMAKE_ARGS (see cmake/BuildConfig.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR="${ZEPHRA_BUILD_DIR:-build}"

# The conversation file is scrambled with a build-time key. When none is
# passed, this checkout gets its own once, kept in an ignored file, so a
# fresh clone starts and keeps its conversations across rebuilds.
LOCAL_KEY_ARG=""
case " ${ZEPHRA_CMAKE_ARGS:-} " in
  *ZEPHRA_LOCAL_FILE_KEY=*) ;;
  *)
    KEY_FILE=".zephra-local-file-key"
    if [ ! -s "$KEY_FILE" ]; then
      (umask 077; head -c 96 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9' | head -c 40 > "$KEY_FILE")
    fi
    LOCAL_KEY_ARG="-DZEPHRA_LOCAL_FILE_KEY=$(cat "$KEY_FILE")"
    ;;
esac

# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEPHRA_BUILD_TESTS=OFF $LOCAL_KEY_ARG ${ZEPHRA_CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "${ZEPHRA_JOBS:-$(nproc)}" --target zephra
exec "$BUILD_DIR/bin/zephra" "$@"

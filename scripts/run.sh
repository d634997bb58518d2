#!/usr/bin/env bash
# Builds Zephra in Release and starts it. Installs what a fresh Debian 12
# machine lacks first. Deployment settings can be passed as -D options in
# ZEPHRA_CMAKE_ARGS (see cmake/BuildConfig.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR="${ZEPHRA_BUILD_DIR:-build}"
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEPHRA_BUILD_TESTS=OFF ${ZEPHRA_CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "${ZEPHRA_JOBS:-$(nproc)}" --target zephra
exec "$BUILD_DIR/bin/zephra" "$@"

#!/usr/bin/env bash
# Configures and builds into build/ (or $TARVO2_BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVO2_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DTARVO2_WERROR=ON "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"

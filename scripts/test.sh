#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# The tests publish unsigned releases, so the programs under test must not demand a signature
# even when the demo configured this build folder with its release key before.
"$top/scripts/build.sh" -DTARVO2_RELEASE_KEY= "$@"
build=${TARVO2_BUILD_DIR:-$top/build}
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600

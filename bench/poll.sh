#!/usr/bin/env bash
# What background checks of an unchanged release cost the site's origin: 1,000 checks (or
# POLL_CHECKS) of a 100,000-file list served by nginx on loopback, by launchers that fetch the whole
# list every time and by launchers that keep the last list and ask whether it changed. Prints
# the requests and the bytes nginx served for each. Builds build/bench/poll_bench when needed.
#
#   bench/poll.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
[ -x /usr/sbin/nginx ] || { echo "nginx is missing: run scripts/setup.sh" >&2; exit 1; }
cmake --build "$build" --parallel 2 --target poll_bench >/dev/null
"$build/bench/poll_bench" "${POLL_CHECKS:-1000}"

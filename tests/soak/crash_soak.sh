#!/usr/bin/env bash
# Crash soak of the update run and of the self-update's bundle swap (not part of the test suite):
# kills tarvo2-update and the swap at random moments and checks the game folder and the installed
# bundle after every kill. See crash_soak.py for what is checked.
#
#   tests/soak/crash_soak.sh [BUILD_DIR] [--kills N] [--swap-kills N] [--files N] [--rate 1m] [--seed S]
#
# BUILD_DIR defaults to ./build; the programs it needs are built there first. Needs nginx and
# python3 (scripts/setup.sh installs both). Exit status 0 when nothing was violated.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="build"
if [[ $# -gt 0 && "$1" != --* ]]; then
  build="$1"
  shift
fi
if ! log="$(cmake --build "$build" --target tarvo2-update tarvo2-publish tarvo2-soak-swap -j2 2>&1)"; then
  printf '%s\n' "$log" >&2
  exit 1
fi
exec /usr/bin/python3 "$here/crash_soak.py" "$build" "$@"

#!/usr/bin/env bash
# Runs the end-to-end fault matrix (tests/tools/fault_matrix_test.cpp) and prints its table of
# outcomes, once over HTTP/1.1 and once over HTTP/2 (TLS, an nginx edge in front of each fault
# server): for each fault and place, the text shown, the exit status of tarvo2-update and the
# requests that reached the CDN and the site.
#
#   bench/fault_matrix.sh [BUILD_DIR]     (default: ./build; the test program is built there first)
set -euo pipefail
build="${1:-build}"
if ! log="$(cmake --build "$build" --target tarvo2_tools_fault_matrix_test -j2 2>&1)"; then
  printf '%s\n' "$log" >&2
  exit 1
fi
set +e
output="$("$build/tests/tarvo2_tools_fault_matrix_test" 2>&1)"
status=$?
set -e
printf '%s\n' "$output" | sed -n '/^FAULT MATRIX/,/^[^|F]/p' | grep -E '^(\||FAULT)'
if [[ $status -ne 0 ]]; then
  printf '%s\n' "$output" | grep -E 'Failure|Expected|Which is|  Actual|trace|^\[  FAILED' | head -60
  echo "fault matrix: FAILED"
else
  echo "fault matrix: every case as expected"
fi
exit $status

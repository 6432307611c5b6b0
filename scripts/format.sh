#!/usr/bin/env bash
# Formats every C++ source of the project with the .clang-format at its top.
# With --check, changes nothing and fails, naming the files, when one is not formatted.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
clang_format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(find bench fuzz src tests tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort)
if [ "${1:-}" = "--check" ]; then
  unformatted=()
  for f in "${files[@]}"; do
    "$clang_format" --style=file "$f" | cmp -s - "$f" || unformatted+=("$f")
  done
  if [ ${#unformatted[@]} -gt 0 ]; then
    printf 'Not formatted (run scripts/format.sh): %s\n' "${unformatted[@]}" >&2
    exit 1
  fi
  echo "${#files[@]} files formatted."
else
  "$clang_format" --style=file -i "${files[@]}"
fi

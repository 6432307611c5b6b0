#!/usr/bin/env bash
# Resume after a kill: tarvo2-update downloads one 512 MiB file from nginx on loopback, is killed
# with SIGKILL once 60 % of it has arrived, and runs again. Prints how many bytes of the file nginx
# sent in the second run, as a share of the file (the goal: at most 45 %).
#
#   bench/resume.sh [BUILD_DIR]      (default build; the work folder is BUILD_DIR/resume-bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
work=$build/resume-bench
size=$((512 << 20))
cmake --build "$build" --target tarvo2-update tarvo2-publish -j2 >/dev/null
update=$build/tools/tarvo2-update
TARVO2_BENCH_BUILD_DIR=$build
# shellcheck source=common.sh
source "$top/bench/common.sh"

mkdir -p "$work"
if [ ! -f "$work/site/mac/files.json" ]; then
  rm -rf "$work/src" "$work/site"
  mkdir -p "$work/src"
  head -c "$size" /dev/urandom >"$work/src/big.pak"
  "$build/tools/tarvo2-publish" "$work/src" "$work/site" --release resume-bench --run big.pak >/dev/null
fi
pack=$(find "$work/site/pack" -name '*.bin' | head -1)

web=$work/nginx
bench_nginx "$web" "$work/site" 18680 log
port=$bench_port

game=$work/game
rm -rf "$game"
export VUREK2_LAUNCHER_BASE=http://127.0.0.1:$port VUREK2_LAUNCHER_DIR=$game
# Slowed down so that the kill lands near 60 %.
"$update" --limit-rate 64M >"$work/first.log" 2>&1 &
first=$!
target=$((size * 60 / 100))
for _ in $(seq 1 600); do
  have=$(find "$game" -name '.big.pak..part-*' ! -name '*.rec' -printf '%s\n' 2>/dev/null | head -1 || true)
  [ -n "$have" ] && [ "$have" -ge "$target" ] && break
  sleep 0.05
done
if ! kill -9 "$first" 2>/dev/null; then
  echo "the first run ended before 60 % of the file had arrived:" >&2
  tail -3 "$work/first.log" >&2
  exit 1
fi
wait "$first" 2>/dev/null || true
kept=$(find "$game" -name '.big.pak..part-*' ! -name '*.rec' -printf '%s\n' | head -1)
before=$(wc -l <"$web/access.log")

"$update" >"$work/second.log" 2>&1
second=$(tail -n +"$((before + 1))" "$web/access.log" | awk -v p="/pack/$(basename "$pack")" '$1 == p { s += $3 } END { print s + 0 }')
[ "$(sha256sum <"$game/big.pak" | cut -d' ' -f1)" = "$(sha256sum <"$work/src/big.pak" | cut -d' ' -f1)" ] ||
  { echo "the file differs after the second run" >&2; exit 1; }
awk -v size="$size" -v kept="$kept" -v second="$second" 'BEGIN {
  printf "killed with %d of %d bytes kept (%.1f %%)\n", kept, size, 100 * kept / size
  printf "second run fetched %d bytes of the file: %.1f %% (goal: at most 45 %%)\n", second, 100 * second / size
}'

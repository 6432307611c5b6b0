#!/usr/bin/env bash
# Patch day with and without a pre-load: a game of SIZE MiB (default 2048, in files of 64 MiB) is
# installed from nginx on loopback; the next release, which replaces half of its bytes, is
# announced as mac/next.json and pre-loaded by tarvo2-update --watch; then it opens (next.json
# becomes files.json) and tarvo2-update brings the game to it. The same update is run on a copy of
# the game that was not pre-loaded. Prints the time from the opening to "Oyun hazır." for both,
# and what nginx served after the opening to the pre-loaded game (the goal: the list alone, and
# for a signed site its signature).
#
#   bench/preload.sh [SIZE_MIB] [BUILD_DIR]   (default 2048 and build; work folder BUILD_DIR/preload-bench)
#
# Needs about 4.5 x SIZE of free disk. Not a test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-2048}
build=$(cd "${2:-$top/build}" && pwd)
work=$build/preload-bench
file_mib=64
files=$((size_mib / file_mib))
[ "$files" -ge 2 ] || { echo "SIZE_MIB must be at least $((2 * file_mib))" >&2; exit 2; }
cmake --build "$build" --target tarvo2-update tarvo2-publish -j2 >/dev/null
update=$build/tools/tarvo2-update
publish=$build/tools/tarvo2-publish
TARVO2_BENCH_BUILD_DIR=$build
# shellcheck source=common.sh
source "$top/bench/common.sh"

rm -rf "$work"
mkdir -p "$work/build/data"
# The first release: the files, random. The second replaces every other file.
for i in $(seq -w 1 "$files"); do
  head -c $((file_mib << 20)) /dev/urandom >"$work/build/data/f$i.bin"
done
printf 'run 1' >"$work/build/run.txt"
# No chunk indexes: every changed file is new bytes, which chunks cannot save.
"$publish" "$work/build" "$work/site" --release 1 --run run.txt --no-chunks >/dev/null
cp "$work/site/mac/files.json" "$work/live.json"

web=$work/nginx
bench_nginx "$web" "$work/site" 18720 log
port=$bench_port
export VUREK2_LAUNCHER_BASE=http://127.0.0.1:$port VUREK2_LAUNCHER_POLL=1
export XDG_STATE_HOME=$work/state

VUREK2_LAUNCHER_DIR=$work/game "$update" >/dev/null
cp -a "$work/game" "$work/game-plain"

changed=0
for i in $(seq -w 1 2 "$files"); do
  head -c $((file_mib << 20)) /dev/urandom >"$work/build/data/f$i.bin"
  changed=$((changed + file_mib))
done
printf 'run 2' >"$work/build/run.txt"
"$publish" "$work/build" "$work/site" --release 2 --run run.txt --no-chunks >/dev/null
mv "$work/site/mac/files.json" "$work/site/mac/next.json"
cp "$work/live.json" "$work/site/mac/files.json"
touch -d '-1 hour' "$work/site/mac/files.json"

# The pre-load, by a watching launcher; it ends once the next release is ready.
start=$(date +%s.%N)
VUREK2_LAUNCHER_DIR=$work/game "$update" --watch --tick-ms 100 >"$work/watch.log" 2>&1 &
watcher=$!
bench_pids=("$watcher" "${bench_pids[@]}")
for _ in $(seq 1 12000); do
  grep -q "Sonraki sürüm hazır" "$work/watch.log" && break
  kill -0 "$watcher" 2>/dev/null || { echo "the watching launcher ended:" >&2; tail "$work/watch.log" >&2; exit 1; }
  sleep 0.05
done
grep -q "Sonraki sürüm hazır" "$work/watch.log" || { echo "no pre-load" >&2; exit 1; }
preloaded=$(date +%s.%N)
kill -TERM "$watcher"
wait "$watcher" 2>/dev/null || true

# The opening.
mv "$work/site/mac/next.json" "$work/site/mac/files.json"
before=$(wc -l <"$web/access.log")
t0=$(date +%s.%N)
VUREK2_LAUNCHER_DIR=$work/game "$update" >"$work/open.log"
t1=$(date +%s.%N)
grep -q "status: Oyun hazır." "$work/open.log"
served=$(tail -n +"$((before + 1))" "$web/access.log")

t2=$(date +%s.%N)
VUREK2_LAUNCHER_DIR=$work/game-plain "$update" >"$work/plain.log"
t3=$(date +%s.%N)
grep -q "status: Oyun hazır." "$work/plain.log"

cmp -s "$work/game/data/f$(seq -w 1 "$files" | head -1).bin" "$work/build/data/f$(seq -w 1 "$files" | head -1).bin" ||
  { echo "the opened game differs from the release" >&2; exit 1; }

echo "game $size_mib MiB in $files files; the next release changes $changed MiB"
printf 'pre-load (watching launcher, until "Sonraki sürüm hazır"): %.2f s\n' "$(echo "$preloaded - $start" | bc)"
printf 'opening to "Oyun hazır.", pre-loaded:      %.2f s\n' "$(echo "$t1 - $t0" | bc)"
printf 'opening to "Oyun hazır.", without pre-load: %.2f s\n' "$(echo "$t3 - $t2" | bc)"
echo "served after the opening to the pre-loaded game (uri status bytes):"
echo "$served" | awk '{ print "  " $1, $2, $3; total += $3 } END { print "  total", total, "bytes" }'

#!/usr/bin/env bash
# The program as a player meets it: four whole-process measurements, each taken side by side with
# what it is compared with, in one run, printed as one table with the ratios and the targets. Not a
# test.
#
#   bench/player.sh [row...]      rows: noop install busy idle (default: all four)
#
#   noop     tarvo2-update on an unchanged 100,000-file game (start, manifest fetch, parse, store,
#            check, exit) against a bare fstatat loop over the same paths in a process of its own
#            that reads a path list; and tarvo2-update's peak memory. The game is the one of
#            check_bench (sparse files, made once under the bench build).
#   install  a fresh install of 2,000 x 32 KiB + one 512 MiB file against curl --parallel-max 6
#            followed by openssl dgst over the files; a sync before each command, not timed.
#   busy     200 small files installed right after another program wrote 768 MiB without syncing,
#            against the same install on a quiet disk (a sync before it).
#   idle     the window left open in the ready state (bench/idle_window.sh): CPU and wake-ups.
#
# The first two alternate their commands TARVO2_BENCH_ROUNDS times (default 5); the median counts.
# Everything is served by nginx on loopback; the page cache is warm (it cannot be dropped without
# privileges). Environment: TARVO2_BENCH_BUILD_DIR (see bench/common.sh), TARVO2_BENCH_ROUNDS,
# TARVO2_BENCH_IDLE_SECONDS (default 70), TARVO2_BENCH_REALTIME=1 (the noop row's two commands run
# under SCHED_FIFO, so that on a machine shared with other work they are timed as on a quiet one;
# needs the privilege to set it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
rounds=${TARVO2_BENCH_ROUNDS:-5}
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(noop install busy idle)
work=$bench_build/player-bench
mkdir -p "$work"

bench_need curl curl openssl openssl /usr/bin/time time /usr/sbin/nginx nginx-light
bench_build_targets tarvo2-update tarvo2-publish check_process_bench
update=$bench_build/tools/tarvo2-update
publish=$bench_build/tools/tarvo2-publish
helper=$bench_build/bench/check_process_bench

sites=$work/sites
mkdir -p "$sites"
bench_nginx "$work/nginx" "$sites" 18480
base=http://127.0.0.1:$bench_port

# What the commands run under: the noop row sets it (dynamic scope) to `realtime`.
prio=()
realtime=()
if [ "${TARVO2_BENCH_REALTIME:-0}" = 1 ]; then realtime=(chrt -f 10); fi

table=()
row() { table+=("$(printf '%-44s %-34s %-22s %s' "$1" "$2" "$3" "$4")"); }
meets() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "meets" : "misses" }'; }

# Runs tarvo2-update once; prints its wall time. Peak RSS (KiB) in $work/rss.
run_update() {  # site game
  local start end
  start=$EPOCHREALTIME
  if ! VUREK2_LAUNCHER_BASE=$base/$1 VUREK2_LAUNCHER_DIR=$2 \
    "${prio[@]}" /usr/bin/time -f %M -o "$work/rss" "$update" >"$work/update.log" 2>&1; then
    echo "tarvo2-update failed:" >&2
    tail -5 "$work/update.log" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  bench_elapsed "$start" "$end"
}

# A release of `count` random files of `size` bytes under data/ (and a big one when given), made
# and published once.
make_release() {  # name count size [big-size]
  local name=$1 count=$2 size=$3 big=${4:-0} src=$work/$1-build
  [ -f "$sites/$name/mac/files.json" ] && return 0
  rm -rf "$src" "$sites/$name"
  mkdir -p "$src/data"
  head -c $((count * size)) /dev/urandom | split -b "$size" -d -a 4 --additional-suffix=.bin - "$src/data/f"
  [ "$big" -eq 0 ] || head -c "$big" /dev/urandom >"$src/big.bin"
  "$publish" "$src" "$sites/$name" --release "bench-$name" --run data/f0000.bin >/dev/null
}

# --- The no-op check --------------------------------------------------------------------------------
noop() {
  local game=$work/noop-game u=() s=() rss=0 r
  local -a prio=("${realtime[@]}")
  "$helper" prepare "$game" "$sites/noop"
  run_update noop "$game" >/dev/null  # warm the caches; also proves that nothing is downloaded
  "$helper" stat-loop "$sites/noop/paths.txt" "$game" >/dev/null
  for round in $(seq "$rounds"); do
    u+=("$(run_update noop "$game")")
    r=$(cat "$work/rss")
    [ "$r" -gt "$rss" ] && rss=$r
    local start=$EPOCHREALTIME
    "${prio[@]}" "$helper" stat-loop "$sites/noop/paths.txt" "$game" >/dev/null
    s+=("$(bench_elapsed "$start" "$EPOCHREALTIME")")
    echo "  noop round $round: tarvo2-update ${u[-1]} s (${r} KiB), fstatat loop ${s[-1]} s" >&2
  done
  if grep -q '^status: Oyun dosyaları indiriliyor' "$work/update.log"; then
    echo "tarvo2-update downloaded files of the unchanged game" >&2
    exit 1
  fi
  local mu ms ratio
  mu=$(bench_median "${u[@]}") ms=$(bench_median "${s[@]}") ratio=$(bench_ratio "$mu" "$ms")
  row "no-op check, 100,000 files, vs fstatat loop" "$mu s vs $ms s = $ratio" "<= 1.25" "$(meets "$ratio" 1.25)"
  row "  its peak RSS" "$((rss / 1024)) MiB" "<= 40 MiB" "$(meets "$((rss / 1024))" 40)"
}

# --- Fresh install against curl and openssl -------------------------------------------------------
install() {
  local game=$work/install-game u=() c=()
  make_release install 2000 32768 $((512 << 20))
  local manifest=$sites/install/mac/files.json
  bench_need jq jq
  jq -r --arg base "$base/install" --arg dir "$game" \
    '.files[] | "url = \"\($base)\(.url)\"\noutput = \"\($dir)/\(.path)\""' "$manifest" >"$work/install.curl"
  jq -r '.files[].path' "$manifest" >"$work/install.paths"
  jq -r '.files[] | "\(.sha256) *\(.path)"' "$manifest" >"$work/install.sums"
  for round in $(seq "$rounds"); do
    rm -rf "$game"
    sync
    u+=("$(run_update install "$game")")
    rm -rf "$game"
    sync
    local start=$EPOCHREALTIME
    curl --parallel --parallel-max 6 --create-dirs --fail --no-progress-meter -K "$work/install.curl"
    (cd "$game" && xargs -d '\n' -a "$work/install.paths" openssl dgst -sha256 -r >"$work/install.curl-sums")
    c+=("$(bench_elapsed "$start" "$EPOCHREALTIME")")
    cmp -s "$work/install.curl-sums" "$work/install.sums" || { echo "curl: a digest differs" >&2; exit 1; }
    echo "  install round $round: tarvo2-update ${u[-1]} s, curl + openssl ${c[-1]} s" >&2
  done
  rm -rf "$game"
  local mu mc ratio
  mu=$(bench_median "${u[@]}") mc=$(bench_median "${c[@]}") ratio=$(bench_ratio "$mu" "$mc")
  row "fresh install vs curl + openssl dgst" "$mu s vs $mc s = $ratio" "<= 1.0" "$(meets "$ratio" 1.0)"
}

# --- Installing beside another program's unwritten data -----------------------------------------
busy() {
  local game=$work/busy-game quiet=() loaded=()
  make_release busy 200 32768
  for round in $(seq 3); do
    rm -rf "$game" "$work/other-program.bin"
    sync
    quiet+=("$(run_update busy "$game")")
    rm -rf "$game"
    sync
    # Another program's 768 MiB, left in the page cache unwritten.
    dd if=/dev/zero of="$work/other-program.bin" bs=1M count=768 status=none
    loaded+=("$(run_update busy "$game")")
    rm -f "$work/other-program.bin"
    echo "  busy round $round: quiet ${quiet[-1]} s, after 768 MiB unwritten ${loaded[-1]} s" >&2
  done
  rm -rf "$game"
  sync
  local mq ml ratio
  mq=$(bench_median "${quiet[@]}") ml=$(bench_median "${loaded[@]}") ratio=$(bench_ratio "$ml" "$mq")
  row "200 files after 768 MiB unwritten vs quiet" "$ml s vs $mq s = ${ratio}x" "<= 1.3x" "$(meets "$ratio" 1.3)"
}

# --- The idle window ------------------------------------------------------------------------------
idle() {
  local line cpu wakes
  line=$("$here/idle_window.sh" "${TARVO2_BENCH_IDLE_SECONDS:-70}" | tail -1)
  read -r cpu wakes _ _ <<<"$line"
  row "idle window: CPU of one core" "$cpu %" "<= 0.2 %" "$(meets "$cpu" 0.2)"
  row "idle window: wake-ups per second" "$wakes" "<= 10" "$(meets "$wakes" 10)"
}

for r in "${rows[@]}"; do
  case $r in
    noop | install | busy | idle) "$r" ;;
    *) echo "unknown row: $r (noop, install, busy, idle)" >&2; exit 2 ;;
  esac
done

printf '%-44s %-34s %-22s %s\n' what measured target ""
printf '%s\n' "${table[@]}"

#!/usr/bin/env bash
# Chunked update benchmark: tarvo2-update bringing an older copy of a large file up to date from
# its chunks, against casync and zsync doing the same with the old file as seed, all served by
# nginx on loopback. Not a test; it prints wall times, bytes fetched, ratios and peak memory.
#
#   bench/chunk_update.sh
#
# The file: TARVO2_BENCH_SIZE_MIB (default 512) MiB of random bytes; the new version has 1 % of its
# bytes replaced by random bytes in 50 places spread over the file. Each tool turns the old file
# into the new one and checks the result:
#   tarvo2-update   a game folder holding the old release (file and record) updated to the new one
#   casync          casync extract --seed=OLD of a blob index, from a chunk store served over HTTP
#   zsync           zsync -i OLD of the .zsync file next to the new file, served over HTTP
# and, for a fresh install of the same release, tarvo2-update into an empty folder from the
# chunked release against the same release published with --no-chunks (today's whole-file path).
# `sync` runs before each timed run; caches cannot be dropped without disturbing the machine, so
# every run reads from a warm page cache. The tools run alternately, TARVO2_BENCH_ROUNDS times
# (default 3); the median counts. Bytes fetched are the body bytes nginx logged for the run.
#
# Environment: TARVO2_BENCH_BUILD_DIR (default build-bench; a Release build, reused when present),
# TARVO2_BENCH_ROUNDS, TARVO2_BENCH_SIZE_MIB.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${TARVO2_BENCH_ROUNDS:-3}
size_mib=${TARVO2_BENCH_SIZE_MIB:-512}
size=$((size_mib << 20))

# --- Tools and the Release build of the two programs ---------------------------------------------
# shellcheck source=common.sh
source "$top/bench/common.sh"
bench_need casync casync zsync zsync python3 python3 /usr/bin/time time /usr/sbin/nginx nginx-light
bench_build_targets tarvo2-update tarvo2-publish
build=$bench_build
work=$build/chunk-bench
update=$build/tools/tarvo2-update
publish=$build/tools/tarvo2-publish

# --- Disk ---------------------------------------------------------------------------------------------
mkdir -p "$work"
avail=$(($(df -Pk "$work" | awk 'NR == 2 { print $4 }') * 1024))
if [ ! -f "$work/ready" ] && [ "$avail" -lt $((size * 9)) ]; then
  echo "Not enough free disk under $work: $((avail >> 20)) MiB free, $((size * 9 >> 20)) MiB needed." >&2
  exit 1
fi

# --- The two versions, their sites and the installed old release (made once, kept) ---------------
sites=$work/sites
if [ ! -f "$work/ready" ]; then
  rm -rf "$work"/*
  mkdir -p "$work/old-build/data" "$work/new-build/data" "$sites"/{old,new,whole,casync,zsync}
  head -c "$size" /dev/urandom >"$work/old-build/data/big.pak"
  cp "$work/old-build/data/big.pak" "$work/new-build/data/big.pak"
  python3 - "$work/new-build/data/big.pak" "$size" <<'PY'
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
places = 50
run = size // 100 // places  # 1 % of the bytes in all
with open(path, "r+b") as f:
    for i in range(places):
        f.seek(i * (size // places) + (i * 7919 * 4096) % (size // places - run))
        f.write(os.urandom(run))
PY
  for v in old new; do
    printf '#!/bin/sh\n' >"$work/$v-build/run"
    chmod 755 "$work/$v-build/run"
  done
  "$publish" "$work/old-build" "$sites/old" --release bench-old --run run >/dev/null
  "$publish" "$work/new-build" "$sites/new" --release bench-new --run run >/dev/null
  "$publish" "$work/new-build" "$sites/whole" --release bench-new --run run --no-chunks >/dev/null
  casync make --store="$sites/casync/store.castr" "$sites/casync/new.caibx" "$work/new-build/data/big.pak" >/dev/null
  ln "$work/new-build/data/big.pak" "$sites/zsync/new.pak"
  (cd "$sites/zsync" && zsyncmake -u new.pak -o new.zsync new.pak)
  touch "$work/ready"
fi
# The chunked release is cut again whenever the publisher changed since it was last cut, so that
# the figures follow the chunk rule of the build measured (unchanged chunks are not written again).
stamp=$(sha256sum "$publish" | cut -d' ' -f1)
if [ "$(cat "$work/new-cut-by" 2>/dev/null)" != "$stamp" ]; then
  "$publish" "$work/new-build" "$sites/new" --release bench-new --run run >/dev/null
  echo "$stamp" >"$work/new-cut-by"
fi
old=$work/old-build/data/big.pak
new=$work/new-build/data/big.pak
new_sha=$(sha256sum "$new" | cut -d' ' -f1)

# --- nginx on a free loopback port, logging each request's body bytes -------------------------------
web=$work/nginx
bench_nginx "$web" "$sites" 18280 log
out=$work/out
bench_cleanups+=('rm -rf "$out"')
origin=http://127.0.0.1:$bench_port

# The old release installed once, as a player's game folder holds it: kept as a template.
if [ ! -f "$work/seed/data/big.pak" ]; then
  rm -rf "$work/seed"
  VUREK2_LAUNCHER_BASE=$origin/old VUREK2_LAUNCHER_DIR=$work/seed "$update" >/dev/null
fi

# --- One timed run; each prints "seconds bytes peak-RSS-KiB" ----------------------------------------
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
logged_bytes() {  # body bytes nginx logged from line $1 on
  sleep 0.2  # nginx logs a request once its last byte is handed to the system
  tail -n +"$1" "$web/access.log" | awk '{ s += $3 } END { printf "%d", s }'
}
rss() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt"; }
check() {  # file tool
  [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$new_sha" ] || { echo "$2: the result differs from the new file" >&2; exit 1; }
}

timed() {  # tool-name command... -> "seconds bytes rss"
  local name=$1 start end first
  shift
  sync
  first=$(($(wc -l <"$web/access.log") + 1))
  start=$EPOCHREALTIME
  if ! /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/$name.log" 2>&1; then
    echo "$name failed:" >&2; tail -5 "$work/$name.log" >&2; exit 1
  fi
  end=$EPOCHREALTIME
  echo "$(elapsed "$start" "$end") $(logged_bytes "$first") $(rss)"
}

run_update() {  # site, with the old release installed or not
  rm -rf "$out"
  if [ "$2" = old ]; then cp -a "$work/seed" "$out"; fi
  local result
  result=$(VUREK2_LAUNCHER_BASE=$origin/$1 VUREK2_LAUNCHER_DIR=$out timed tarvo2-update "$update")
  check "$out/data/big.pak" tarvo2-update
  echo "$result"
}

run_casync() {
  rm -rf "$out" && mkdir -p "$out"
  local result
  result=$(timed casync casync extract --seed="$old" --store="$origin/casync/store.castr" \
    "$origin/casync/new.caibx" "$out/big.pak")
  check "$out/big.pak" casync
  echo "$result"
}

run_zsync() {
  rm -rf "$out" && mkdir -p "$out"
  local result
  result=$(cd "$out" && timed zsync zsync -q -i "$old" -o "$out/big.pak" "$origin/zsync/new.zsync")
  check "$out/big.pak" zsync
  echo "$result"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
share() { awk -v a="$1" -v b="$size" 'BEGIN { printf "%.2f %%", 100 * a / b }'; }

declare -A times bytes peak
tools=(update casync zsync fresh whole)
for t in "${tools[@]}"; do times[$t]="" bytes[$t]=0 peak[$t]=0; done
for round in $(seq "$rounds"); do
  for t in "${tools[@]}"; do
    case $t in
      update) r=$(run_update new old) ;;
      casync) r=$(run_casync) ;;
      zsync) r=$(run_zsync) ;;
      fresh) r=$(run_update new none) ;;
      whole) r=$(run_update whole none) ;;
    esac
    read -r s b m <<<"$r"
    times[$t]+="$s "
    bytes[$t]=$b
    [ "$m" -gt "${peak[$t]}" ] && peak[$t]=$m
    echo "  round $round $t: $s s, $b bytes, peak RSS $m KiB" >&2
  done
done

echo "Update of a $size_mib MiB file, 1 % of its bytes changed in 50 places (median of $rounds):"
printf '%-34s %9s %14s %9s %10s\n' tool "wall s" "bytes fetched" "of file" "peak RSS"
label() {
  case $1 in
    update) echo "tarvo2-update (old copy, chunks)" ;;
    casync) echo "casync extract --seed=OLD" ;;
    zsync) echo "zsync -i OLD" ;;
    fresh) echo "tarvo2-update fresh, chunked" ;;
    whole) echo "tarvo2-update fresh, --no-chunks" ;;
  esac
}
declare -A med
for t in "${tools[@]}"; do
  # shellcheck disable=SC2086
  med[$t]=$(median ${times[$t]})
  printf '%-34s %9s %14s %9s %10s\n' "$(label "$t")" "${med[$t]}" "${bytes[$t]}" "$(share "${bytes[$t]}")" \
    "$((peak[$t] / 1024)) MiB"
done
echo "tarvo2-update / casync:            $(ratio "${med[update]}" "${med[casync]}")  (target <= 1.0)"
echo "tarvo2-update / zsync:             $(ratio "${med[update]}" "${med[zsync]}")  (target <= 1.0)"
echo "bytes fetched / file size:         $(share "${bytes[update]}")  (target <= 3 %)"
echo "fresh install chunked / whole:     $(ratio "${med[fresh]}" "${med[whole]}")  (target <= 1.1)"
echo "peak memory of the update:         $((peak[update] / 1024)) MiB  (target <= 64 MiB)"

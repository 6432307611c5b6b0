#!/usr/bin/env bash
# Download benchmark: tarvo2-update against curl and aria2c on the same two releases, served by
# nginx on loopback. Not a test; it prints wall times, ratios and tarvo2-update's peak memory.
#
#   bench/download.sh
#
# Releases: 2,000 files of 32 KiB each, and one file of 1 GiB. Each tool downloads each release
# into an empty folder and checks every file's SHA-256:
#   tarvo2-update   the update engine, into an empty game folder
#   curl            --parallel --parallel-max 6, then openssl dgst -sha256 over the files (both timed)
#   aria2c          -j6 with a checksum per file and --check-integrity
# The tools run alternately, TARVO2_BENCH_ROUNDS times (default 3); the median counts. Caches cannot
# be dropped without privileges, so every run reads the packs from a warm page cache.
#
# Environment: TARVO2_BENCH_BUILD_DIR (default build-bench; a Release build, reused when present),
# TARVO2_BENCH_ROUNDS.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVO2_BENCH_BUILD_DIR:-$top/build-bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)  # nginx needs absolute paths
rounds=${TARVO2_BENCH_ROUNDS:-3}
work=$build/download-bench
small_count=2000
small_size=32768
big_size=$((1 << 30))

# --- Tools: only for this benchmark, so they are not part of scripts/setup.sh --------------------
missing=()
command -v aria2c >/dev/null || missing+=(aria2)
command -v curl >/dev/null || missing+=(curl)
command -v openssl >/dev/null || missing+=(openssl)
command -v jq >/dev/null || missing+=(jq)
[ -x /usr/bin/time ] || missing+=(time)
[ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# --- Release build of the two programs -----------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARVO2_BUILD_GUI=OFF -DTARVO2_BUILD_TESTS=OFF -DTARVO2_BUILD_BENCH=OFF >/dev/null
fi
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
  echo "$build is not a Release build; measuring anything else is pointless." >&2
  exit 1
fi
cmake --build "$build" --target tarvo2-update tarvo2-publish -j2 >/dev/null
update=$build/tools/tarvo2-update
publish=$build/tools/tarvo2-publish

# --- Disk: sources and packs are made once and kept; one download at a time beside them ----------
mkdir -p "$work"
need=$((big_size + small_count * small_size + (512 << 20)))  # one download plus room
[ -f "$work/big-build/big.bin" ] || need=$((need + big_size))
[ -f "$work/sites/big/mac/files.json" ] || need=$((need + big_size))
[ -f "$work/sites/small/mac/files.json" ] || need=$((need + 2 * small_count * small_size))
avail=$(($(df -Pk "$work" | awk 'NR == 2 { print $4 }') * 1024))
if [ "$avail" -lt "$need" ]; then
  echo "Not enough free disk under $work: $((avail >> 20)) MiB free, $((need >> 20)) MiB needed." >&2
  exit 1
fi

# --- The two releases -----------------------------------------------------------------------------
small_src=$work/small-build
if [ "$(find "$small_src/data" -type f -name '*.bin' 2>/dev/null | wc -l)" -ne "$small_count" ]; then
  rm -rf "$small_src" "$work/sites/small"
  mkdir -p "$small_src/data"
  head -c $((small_count * small_size)) /dev/urandom |
    split -b "$small_size" -d -a 4 --additional-suffix=.bin - "$small_src/data/f"
fi
big_src=$work/big-build
if [ ! -f "$big_src/big.bin" ]; then
  rm -rf "$big_src" "$work/sites/big"
  mkdir -p "$big_src"
  head -c "$big_size" /dev/urandom >"$big_src/big.tmp"
  mv "$big_src/big.tmp" "$big_src/big.bin"
fi
[ -f "$work/sites/small/mac/files.json" ] ||
  "$publish" "$small_src" "$work/sites/small" --release bench-small --run data/f0000.bin >/dev/null
[ -f "$work/sites/big/mac/files.json" ] ||
  "$publish" "$big_src" "$work/sites/big" --release bench-big --run big.bin >/dev/null

# --- nginx on a free loopback port ----------------------------------------------------------------
source "$top/bench/common.sh"
bench_nginx "$work/nginx" "$work/sites" 18180
port=$bench_port
game=$work/game
bench_cleanups+=('rm -rf "$game"')

# --- One timed run of each tool; each prints its wall time in seconds -----------------------------
elapsed() { bench_elapsed "$@"; }

run_update() {  # release -> seconds; peak RSS (KiB) in $work/rss
  local base=http://127.0.0.1:$port/$1 start end
  rm -rf "$game"
  start=$EPOCHREALTIME
  if ! VUREK2_LAUNCHER_BASE=$base VUREK2_LAUNCHER_DIR=$game \
    /usr/bin/time -v -o "$work/time.txt" "$update" >"$work/update.log" 2>&1; then
    echo "tarvo2-update failed:" >&2; tail -5 "$work/update.log" >&2; exit 1
  fi
  end=$EPOCHREALTIME
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt" >"$work/rss"
  elapsed "$start" "$end"
}

run_curl() {  # release -> seconds (download and hashing)
  local start end
  rm -rf "$game"
  start=$EPOCHREALTIME
  curl --parallel --parallel-max 6 --create-dirs --fail --no-progress-meter -K "$work/$1.curl"
  (cd "$game" && xargs -d '\n' -a "$work/$1.paths" openssl dgst -sha256 -r >"$work/$1.curl-sums")
  end=$EPOCHREALTIME
  if ! cmp -s "$work/$1.curl-sums" "$work/$1.sums"; then
    echo "curl: a digest differs" >&2; exit 1
  fi
  elapsed "$start" "$end"
}

run_aria2() {  # release -> seconds
  local start end
  rm -rf "$game"
  start=$EPOCHREALTIME
  aria2c -q -i "$work/$1.aria2" -d "$game" -j6 --check-integrity=true --file-allocation=none \
    --allow-overwrite=true --auto-file-renaming=false
  end=$EPOCHREALTIME
  elapsed "$start" "$end"
}

median() { bench_median "$@"; }
ratio() { bench_ratio "$@"; }

printf '%-18s %13s %12s %10s %12s %13s %16s\n' release tarvo2-update curl+sha256 aria2c update/curl \
  update/aria2 "update peak RSS"
for release in small big; do
  manifest=$work/sites/$release/mac/files.json
  base=http://127.0.0.1:$port/$release
  jq -r --arg base "$base" --arg dir "$game" \
    '.files[] | "url = \"\($base)\(.url)\"\noutput = \"\($dir)/\(.path)\""' "$manifest" >"$work/$release.curl"
  jq -r '.files[].path' "$manifest" >"$work/$release.paths"
  jq -r '.files[] | "\(.sha256) *\(.path)"' "$manifest" >"$work/$release.sums"
  jq -r --arg base "$base" \
    '.files[] | "\($base)\(.url)\n  out=\(.path)\n  checksum=sha-256=\(.sha256)"' "$manifest" >"$work/$release.aria2"

  u=() c=() a=() rss=0
  for round in $(seq "$rounds"); do
    u+=("$(run_update "$release")")
    r=$(cat "$work/rss")
    [ "$r" -gt "$rss" ] && rss=$r
    c+=("$(run_curl "$release")")
    a+=("$(run_aria2 "$release")")
    echo "  $release round $round: tarvo2-update ${u[-1]} s, curl ${c[-1]} s, aria2c ${a[-1]} s, RSS ${r} KiB" >&2
  done
  mu=$(median "${u[@]}") mc=$(median "${c[@]}") ma=$(median "${a[@]}")
  case $release in
    small) label="$small_count x 32 KiB" ;;
    big) label="1 x 1 GiB" ;;
  esac
  printf '%-18s %13s %12s %10s %12s %13s %16s\n' "$label" "$mu s" "$mc s" "$ma s" "$(ratio "$mu" "$mc")" \
    "$(ratio "$mu" "$ma")" "$((rss / 1024)) MiB"
done

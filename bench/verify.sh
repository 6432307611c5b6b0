#!/usr/bin/env bash
# Verifying 2 GiB of game files: `tarvo2-update --verify` (list fetched from nginx on loopback,
# every file read and its SHA-256 compared, records saved; nothing to download) against sha256sum
# over the same files, two at a time (`xargs -P2`), one file per call and the largest first, as the
# launcher hands them out. Also OpenSSL's single-core SHA-256 speed, the launcher's ceiling per
# core. Not a test. On a machine that others share the wall times move with their load; the CPU
# time that each command was given (user + system) says how fast it hashes per core.
#
#   bench/verify.sh
#
# The game: 4 files of 256 MiB and 512 of 2 MiB of random bytes (2 GiB), made once under the
# bench build. The two commands alternate TARVO2_BENCH_ROUNDS times (default 5); the median
# counts. The page cache is warm for both (it cannot be dropped without privileges), so this
# measures hashing, not the disk. Environment: TARVO2_BENCH_BUILD_DIR (see bench/common.sh),
# TARVO2_BENCH_ROUNDS.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
rounds=${TARVO2_BENCH_ROUNDS:-5}
work=$bench_build/verify-bench

bench_need openssl openssl /usr/bin/time time /usr/sbin/nginx nginx-light
bench_build_targets tarvo2-update tarvo2-publish
update=$bench_build/tools/tarvo2-update
publish=$bench_build/tools/tarvo2-publish

if [ ! -f "$work/site/mac/files.json" ]; then
  echo "Making 2 GiB of game files in $work (once)" >&2
  rm -rf "$work/build" "$work/site" "$work/game"
  mkdir -p "$work/build/bin" "$work/build/big" "$work/build/data"
  printf '#!/bin/sh\n' >"$work/build/bin/game"
  chmod 755 "$work/build/bin/game"
  for i in 1 2 3 4; do head -c $((256 << 20)) /dev/urandom >"$work/build/big/$i.pak"; done
  for i in $(seq 1 512); do head -c $((2 << 20)) /dev/urandom >"$work/build/data/$i.pak"; done
  "$publish" "$work/build" "$work/site" --release verify-bench --run bin/game --no-chunks >/dev/null
fi
# The game folder holds the build's files (links to them: no second copy on the disk).
rm -rf "$work/game"
cp -al "$work/build" "$work/game"
bytes=$(find "$work/game" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
files=$(find "$work/game" -type f | wc -l)

bench_nginx "$work/nginx" "$work/site" 18580
export VUREK2_LAUNCHER_BASE=http://127.0.0.1:$bench_port VUREK2_LAUNCHER_DIR=$work/game
export XDG_STATE_HOME=$work/state

# The files, largest first, for sha256sum.
find "$work/game" -type f -printf '%s %p\n' | sort -rn | cut -d' ' -f2- >"$work/by-size"
# Both read every byte once before anything is timed.
xargs -d '\n' cat <"$work/by-size" >/dev/null

# Each run prints its wall time and leaves its CPU seconds (user + system) in $work/cpu.
cpu_of() { awk '{ printf "%.2f", $1 + $2 }' "$work/time"; }
run_verify() {
  local start end
  start=$EPOCHREALTIME
  if ! /usr/bin/time -f '%U %S' -o "$work/time" "$update" --verify --quiet >"$work/update.log" 2>&1; then
    echo "tarvo2-update --verify failed:" >&2
    tail -5 "$work/update.log" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  cpu_of >"$work/cpu"
  bench_elapsed "$start" "$end"
}
run_sha256sum() {
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f '%U %S' -o "$work/time" xargs -d '\n' -P2 -n1 sha256sum <"$work/by-size" >"$work/sums"
  end=$EPOCHREALTIME
  cpu_of >"$work/cpu"
  [ "$(wc -l <"$work/sums")" -eq "$files" ] || { echo "sha256sum missed files" >&2; exit 1; }
  bench_elapsed "$start" "$end"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
verify_times=()
sum_times=()
verify_cpus=()
sum_cpus=()
for round in $(seq 1 "$rounds"); do
  verify_times+=("$(run_verify)")
  verify_cpus+=("$(cat "$work/cpu")")
  sum_times+=("$(run_sha256sum)")
  sum_cpus+=("$(cat "$work/cpu")")
done
grep -q '"data/1.pak"' "$work/game/launcher-state.json" || { echo "no records were written" >&2; exit 1; }
verify=$(bench_median "${verify_times[@]}")
sum=$(bench_median "${sum_times[@]}")
verify_cpu=$(bench_median "${verify_cpus[@]}")
sum_cpu=$(bench_median "${sum_cpus[@]}")

# OpenSSL's SHA-256 on one core, in 1 MiB blocks (the launcher's reads): bytes per second.
openssl_speed=$(openssl speed -evp sha256 -bytes 1048576 -seconds 2 2>/dev/null \
  | awk '/^sha256|^SHA256/ { v = $NF; sub(/k$/, "", v); print v * 1000 }')
cores=$(nproc)

gib() { awk -v b="$1" 'BEGIN { printf "%.2f GiB", b / 1073741824 }'; }
mbs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f MB/s", b / s / 1e6 }'; }
echo "verify $(gib "$bytes") in $files files, page cache warm, $cores cores, median of $rounds rounds"
printf '%-40s %8s s wall %10s  %6s s CPU %10s per CPU second  (wall: %s)\n' "tarvo2-update --verify" \
  "$verify" "$(mbs "$bytes" "$verify")" "$verify_cpu" "$(mbs "$bytes" "$verify_cpu")" "${verify_times[*]}"
printf '%-40s %8s s wall %10s  %6s s CPU %10s per CPU second  (wall: %s)\n' \
  "xargs -P2 -n1 sha256sum, largest first" "$sum" "$(mbs "$bytes" "$sum")" "$sum_cpu" \
  "$(mbs "$bytes" "$sum_cpu")" "${sum_times[*]}"
echo "ratio tarvo2-update / sha256sum, wall: $(bench_ratio "$verify" "$sum")x (goal: at most 1.2x)"
if [ -n "$openssl_speed" ]; then
  echo "openssl speed -evp sha256, one core, 1 MiB blocks: $(mbs "$openssl_speed" 1);" \
    "tarvo2-update per CPU second: $(bench_ratio "$(awk -v b="$bytes" -v s="$verify_cpu" 'BEGIN { print b / s }')" \
      "$openssl_speed") of it"
fi
echo "load average before and after: $load_before / $(cut -d' ' -f1-3 /proc/loadavg)"

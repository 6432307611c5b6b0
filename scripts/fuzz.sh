#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each one for a bounded time, one at a time.
#
#   scripts/fuzz.sh [TARGET...]        default: every target
#   FUZZ_SECONDS=60                    seconds per target
#   FUZZ_JOBS=2                        build jobs
#
# Seeds come from fuzz/corpus/<target>/ (never written to); new inputs go to a scratch folder
# (build-fuzz-clang/fuzz-scratch/<target>/, kept between runs). Crash inputs land in
# fuzz/crashes/<target>/ and are listed at the end; copy each into fuzz/corpus/<target>/ as
# regression-<name> once it is understood, so that the normal test run replays it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz-clang}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-2}"
all_targets=(manifest chunk_index chunk_file state_store self_record game_config info_plist seal zip)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

# clang and libFuzzer's runtime (libclang-rt-14-dev) are only needed here, not for the normal build.
need=()
command -v clang++-14 >/dev/null || need+=(clang-14)
dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'install ok installed' || need+=(libclang-rt-14-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTARVO2_FUZZ=ON \
  -DTARVO2_BUILD_GUI=OFF -DTARVO2_BUILD_TESTS=OFF -DTARVO2_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target $(printf 'tarvo2-fuzz-%s ' "${targets[@]}")

max_len() {
  case "$1" in
    zip) echo 65536 ;;
    info_plist | seal) echo 16384 ;;
    manifest | state_store | chunk_index | chunk_file) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

# The targets write files (with fsync) on every input: a memory file system keeps them fast.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for t in "${targets[@]}"; do
  scratch="$build/fuzz-scratch/$t"
  crashes="$root/fuzz/crashes/$t"
  mkdir -p "$scratch" "$crashes"
  echo "== $t: ${seconds}s"
  # A crash stops one target, not the whole run.
  if ! "$build/fuzz/tarvo2-fuzz-$t" "$scratch" "$root/fuzz/corpus/$t" \
      -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$crashes/" -print_final_stats=1 2>"$build/fuzz-$t.log"; then
    status=1
  fi
  grep -E '^(Done [0-9]+ runs|stat::new_units_added|stat::peak_rss_mb)' "$build/fuzz-$t.log" || true
done

found=$(find "$root/fuzz/crashes" -type f 2>/dev/null | sort)
if [ -n "$found" ]; then
  echo "Crash inputs (logs in $build/fuzz-<target>.log):"
  echo "$found"
  status=1
else
  echo "No crashes."
fi
exit $status

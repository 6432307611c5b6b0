#!/usr/bin/env bash
# The launcher window left open in the ready state: CPU time and wake-ups per second of the whole
# process (all its threads), on a virtual screen, with the feature panel turning its pages every
# 7 seconds and the background poll running every 5 seconds. Not a test.
#
#   bench/idle_window.sh [seconds]      (default 70: ten page turns)
#   TARVO2_IDLE_POINTER=panel bench/idle_window.sh [seconds]
#                                       the pointer rests on the feature panel, which then turns
#                                       no pages: everything the window costs but the turns
#
# The launcher installs a small release from nginx on loopback into a fresh game folder; once it
# is ready (last-update.txt written) and has settled for 3 seconds, its threads are sampled once a
# second from /proc: time on the CPU (schedstat) and context switches (status). A voluntary switch
# is a thread going to sleep, so each one is followed by a wake-up; preemptions (involuntary) are
# shown apart, since they count the load of the machine rather than the launcher's own work.
# The virtual screen's own CPU time is printed too: drawing costs it a share as well.
#
# Prints one line: launcher CPU %, wake-ups/s, preemptions/s, X server CPU %.
# Environment: TARVO2_BENCH_BUILD_DIR (see bench/common.sh).
set -euo pipefail
source "$(dirname "$0")/common.sh"
seconds=${1:-70}
work=$bench_build/idle-bench

bench_need Xvfb xvfb xdotool xdotool /usr/sbin/nginx nginx-light
bench_build_targets tarvo2-launcher tarvo2-publish demo-game
launcher=$bench_build/src/app/tarvo2-launcher

# --- A small release ----------------------------------------------------------------------------
mkdir -p "$work/gamebuild/bin" "$work/gamebuild/data"
cp "$bench_build/tools/demo-game" "$work/gamebuild/bin/tarvo2-game"
for i in 1 2 3 4; do printf 'veri %s\n' "$i" >"$work/gamebuild/data/$i.txt"; done
rm -rf "$work/site"
"$bench_build/tools/tarvo2-publish" "$work/gamebuild" "$work/site" --release idle --run bin/tarvo2-game >/dev/null

bench_nginx "$work/nginx" "$work/site" 18280
bench_xvfb "$work/xvfb"
# The pointer in a corner, away from the panel: a pointer inside it stops the page turns.
xdotool mousemove 0 0 >/dev/null 2>&1 || true

game=$work/game
rm -rf "$game"
VUREK2_LAUNCHER_BASE=http://127.0.0.1:$bench_port VUREK2_LAUNCHER_DIR=$game \
  "$launcher" >"$work/launcher.log" 2>&1 &
pid=$!
bench_pids=("$pid" "${bench_pids[@]}")
for _ in $(seq 600); do
  [ -e "$game/last-update.txt" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "The launcher ended:" >&2; cat "$work/launcher.log" >&2; exit 1; }
  sleep 0.1
done
[ -e "$game/last-update.txt" ] || { echo "The launcher was not ready within a minute." >&2; exit 1; }
if [ "${TARVO2_IDLE_POINTER:-}" = panel ]; then
  # The middle of the panel, 182 x 296 points into the window's content, below its menu bar.
  window=$(xdotool search --sync --pid "$pid" --onlyvisible | head -1)
  xdotool mousemove --window "$window" 182 320
fi
sleep 3

# --- Sampling -------------------------------------------------------------------------------------
# One line per thread: tid, nanoseconds on the CPU, voluntary and involuntary switches.
sample() {
  local t cpu rest
  for t in /proc/"$1"/task/*; do
    read -r cpu rest <"$t/schedstat" 2>/dev/null || continue
    awk -v tid="${t##*/}" -v cpu="$cpu" '
      /^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 }
      END { print tid, cpu, v, n }' "$t/status" 2>/dev/null || true
  done
}
# Every thread's first and last sample; a thread that appears during the window counts from zero.
: >"$work/samples"
sample "$pid" | sed 's/^/first /' >>"$work/samples"
sample "$bench_xvfb_pid" | sed 's/^/xfirst /' >>"$work/samples"
start=$EPOCHREALTIME
for _ in $(seq "$seconds"); do
  sleep 1
  sample "$pid" | sed 's/^/later /' >>"$work/samples"
done
sample "$bench_xvfb_pid" | sed 's/^/xlater /' >>"$work/samples"
end=$EPOCHREALTIME
kill -0 "$pid" 2>/dev/null || { echo "The launcher ended while measured." >&2; exit 1; }

awk -v span="$(bench_elapsed "$start" "$end")" '
  function key(kind, tid) { return kind SUBSEP tid }
  $1 == "first" || $1 == "xfirst" {
    k = key(substr($1, 1, 1) == "x" ? "x" : "l", $2); c0[k] = $3; v0[k] = $4; n0[k] = $5
  }
  $1 == "later" || $1 == "xlater" {
    k = key(substr($1, 1, 1) == "x" ? "x" : "l", $2); c1[k] = $3; v1[k] = $4; n1[k] = $5
  }
  END {
    for (k in c1) {
      split(k, part, SUBSEP)
      dc = c1[k] - c0[k]; dv = v1[k] - v0[k]; dn = n1[k] - n0[k]
      if (part[1] == "x") { xcpu += dc } else { cpu += dc; vol += dv; inv += dn }
    }
    printf "%.2f %.1f %.1f %.2f\n", cpu / 1e9 / span * 100, vol / span, inv / span, xcpu / 1e9 / span * 100
  }' "$work/samples"

#!/usr/bin/env bash
# The CPU time of one page turn of the feature panel on the real launcher window, drawn on a
# virtual screen (bench/page_turn_bench.cpp). A ready window turns a page every 7 seconds, so the
# turn's time over 7 s is what the turns cost an idle window; bench/idle_window.sh measures the
# whole idle process, whose figure moves with the machine's load far more than this one.
#
#   bench/page_turn.sh [benchmark options]
# Environment: TARVO2_BENCH_BUILD_DIR (see bench/common.sh).
set -euo pipefail
source "$(dirname "$0")/common.sh"
bench_need Xvfb xvfb
bench_build_targets page_turn_bench
bench_xvfb "$bench_build/page-turn-xvfb"
QT_QPA_PLATFORM=xcb "$bench_build/bench/page_turn_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true "$@"

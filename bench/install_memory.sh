#!/usr/bin/env bash
# Peak memory of a fresh install of many small files: tarvo2-update into an empty folder from nginx
# on loopback, over plain HTTP/1.1 and over HTTPS with HTTP/2. Not a test; it prints the wall time
# and peak RSS of each run against the target.
#
#   bench/install_memory.sh [FILES]     FILES: how many files (default 100000), 1,000 per folder
#
# Environment: TARVO2_BENCH_BUILD_DIR (default build-bench; a Release build, reused when present).
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
files=${1:-100000}
bench_need openssl openssl /usr/sbin/nginx nginx-light /usr/bin/time time
bench_build_targets tarvo2-update tarvo2-publish
publish=$bench_build/tools/tarvo2-publish
update=$bench_build/tools/tarvo2-update

work=$bench_build/install-memory-bench
site=$work/site-$files
mkdir -p "$work"
if [ ! -f "$site/mac/files.json" ]; then
  rm -rf "$work/build" "$site"
  python3 - "$work/build" "$files" <<'PY'
import os, sys
top, count = sys.argv[1], int(sys.argv[2])
for n in range(count):
    folder = os.path.join(top, "data", "d%03d" % (n // 1000))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%04d.txt" % (n % 1000)), "w") as f:
        f.write("file %d\n" % n)
PY
  "$publish" "$work/build" "$site" --release "mem$files" --run data/d000/f0000.txt >/dev/null
  rm -rf "$work/build"
fi

tls=$work/tls
bench_tls "$tls"

bench_nginx "$work/nginx" "$site" 18680
plain=http://127.0.0.1:$bench_port
bench_nginx "$work/nginx-tls" "$site" 18690 log "$tls/server.pem" "$tls/server.key"
https=https://127.0.0.1:$bench_port

echo "Fresh install of $files small files (target: peak <= 64 MiB):"
for run in "plain HTTP/1.1|$plain" "HTTPS, HTTP/2 offered|$https"; do
  label=${run%%|*} base=${run#*|}
  game=$work/game
  rm -rf "$game"
  start=$EPOCHREALTIME
  SSL_CERT_FILE=$tls/ca.pem VUREK2_LAUNCHER_BASE=$base VUREK2_LAUNCHER_DIR=$game \
    /usr/bin/time -f '%M' -o "$work/rss" "$update" >/dev/null 2>"$work/update.err" \
    || { cat "$work/update.err" >&2; exit 1; }
  end=$EPOCHREALTIME
  installed=$(find "$game/data" -type f | wc -l)
  [ "$installed" -eq "$files" ] || { echo "only $installed of $files files installed" >&2; exit 1; }
  printf '  %-24s %8s s   peak RSS %4d MiB\n' "$label" \
    "$(bench_elapsed "$start" "$end")" $(($(tail -n 1 "$work/rss") / 1024))
done
rm -rf "$work/game"

#!/usr/bin/env bash
# Downloads at a player's distance from the server: everything passes through bench/delay_proxy.py,
# a TCP relay on loopback that holds each piece of data 25 ms in each direction (a 50 ms round
# trip) and a new connection's first bytes one round trip more, with no bandwidth limit. Not a
# test; it prints one table of wall times, ratios and the connections each client used.
#
#   bench/latency.sh [patch]
#
#   https    a fresh install of 2,000 x 32 KiB from nginx over HTTPS (HTTP/2 offered by ALPN; a CA
#            and server certificate of the benchmark's own, given to the clients through
#            SSL_CERT_FILE and --cacert): tarvo2-update against curl -Z --http2 --parallel-max 100
#            fetching the same files.
#   http     the same install from nginx over plain HTTP/1.1: tarvo2-update against
#            curl -Z --parallel-max 6.
#   patch    (only with the argument "patch": it needs the 512 MiB files of bench/chunk_update.sh,
#            about 4.5 GiB of disk, and runs that benchmark once to make them when they are missing)
#            the 1 % patch of the 512 MiB file over plain HTTP: tarvo2-update updating the old
#            installed release against zsync -i OLD.
#
# curl's time is its download alone (the digests are checked afterwards, untimed); tarvo2-update
# hashes as it downloads. For each client the table shows the HTTP versions nginx logged
# ($server_protocol) and the number of distinct connections ($connection) of its last run. The
# commands alternate TARVO2_BENCH_ROUNDS times (default 3); the median counts. Each run is killed
# after TARVO2_BENCH_RUN_LIMIT seconds (default 300); servers and proxies stop when the script
# ends. Only 127.0.0.1 is used. Environment: TARVO2_BENCH_BUILD_DIR (see bench/common.sh),
# TARVO2_BENCH_ROUNDS, TARVO2_BENCH_RUN_LIMIT.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
rounds=${TARVO2_BENCH_ROUNDS:-3}
limit=${TARVO2_BENCH_RUN_LIMIT:-300}
patch=false
case ${1:-} in
  "") ;;
  patch) patch=true ;;
  *) echo "usage: bench/latency.sh [patch]" >&2; exit 2 ;;
esac
work=$bench_build/latency-bench
mkdir -p "$work"

bench_need curl curl openssl openssl jq jq /usr/bin/python3 python3 /usr/sbin/nginx nginx-light
! $patch || bench_need zsync zsync
bench_build_targets tarvo2-update tarvo2-publish
update=$bench_build/tools/tarvo2-update
publish=$bench_build/tools/tarvo2-publish

# --- The release, made and published once ------------------------------------------------------------
sites=$work/sites
if [ ! -f "$sites/small/mac/files.json" ]; then
  rm -rf "$work/small-build" "$sites/small"
  mkdir -p "$work/small-build/data"
  head -c $((2000 * 32768)) /dev/urandom |
    split -b 32768 -d -a 4 --additional-suffix=.bin - "$work/small-build/data/f"
  "$publish" "$work/small-build" "$sites/small" --release bench-small --run data/f0000.bin >/dev/null
fi

# --- A CA and a certificate for 127.0.0.1, made once ---------------------------------------------------
tls=$work/tls
ca=$tls/ca.pem
bench_tls "$tls"

# --- The 512 MiB patch of bench/chunk_update.sh ---------------------------------------------------------
chunk=$bench_build/chunk-bench
if $patch; then
  if [ ! -f "$chunk/ready" ] || [ ! -f "$chunk/seed/data/big.pak" ] ||
    [ "$(stat -c %s "$chunk/old-build/data/big.pak")" -ne $((512 << 20)) ]; then
    echo "Making the 512 MiB files with one round of bench/chunk_update.sh" >&2
    TARVO2_BENCH_ROUNDS=1 TARVO2_BENCH_SIZE_MIB=512 "$here/chunk_update.sh" >&2
  fi
  ln -sfn "$chunk/sites" "$sites/chunk"
  new_sha=$(sha256sum "$chunk/new-build/data/big.pak" | cut -d' ' -f1)
fi

# --- Servers: nginx over HTTPS and over plain HTTP, each behind its own delaying relay --------------
bench_nginx "$work/nginx-tls" "$sites" 18580 log "$tls/server.pem" "$tls/server.key"
tls_port=$bench_port
bench_nginx "$work/nginx-plain" "$sites" 18590 log
plain_port=$bench_port

relay() {  # upstream-port name -> sets relay_port
  rm -f "$work/$2.port"
  /usr/bin/python3 "$here/delay_proxy.py" "$1" "$work/$2.port" 25 &
  bench_pids=("$!" "${bench_pids[@]}")
  for _ in $(seq 100); do
    [ -s "$work/$2.port" ] && break
    sleep 0.1
  done
  relay_port=$(cat "$work/$2.port" 2>/dev/null) || { echo "The relay did not start." >&2; exit 1; }
}
relay "$tls_port" relay-tls
https=https://127.0.0.1:$relay_port
relay "$plain_port" relay-plain
http=http://127.0.0.1:$relay_port

game=$work/game
bench_cleanups+=('rm -rf "$game"')

# --- One timed run: prints its wall time; the log lines nginx wrote for it go to $work/run.log -------
timed() {  # access-log command...
  local log=$1 first start end
  shift
  sync
  first=$(($(wc -l <"$log") + 1))
  start=$EPOCHREALTIME
  if ! timeout "$limit" "$@" >"$work/client.log" 2>&1; then
    echo "$* failed or ran past ${limit} s:" >&2
    tail -5 "$work/client.log" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  sleep 0.2  # nginx logs a request once its last byte is handed to the system
  tail -n +"$first" "$log" >"$work/run.log"
  bench_elapsed "$start" "$end"
}

# "HTTP/2.0 on 1 connection(s)" for the last run.
connections() {
  printf '%s on %s connection(s)' "$(awk '{ print $4 }' "$work/run.log" | sort -u | paste -sd/)" \
    "$(awk '{ print $5 }' "$work/run.log" | sort -u | wc -l)"
}

run_update() {  # origin access-log [seed]
  rm -rf "$game"
  [ -z "${3:-}" ] || cp -a "$3" "$game"
  SSL_CERT_FILE=$ca VUREK2_LAUNCHER_BASE=$1 VUREK2_LAUNCHER_DIR=$game timed "$2" "$update"
}

run_curl() {  # origin access-log curl-options...
  local origin=$1 log=$2 seconds
  shift 2
  rm -rf "$game"
  jq -r --arg base "$origin/small" --arg dir "$game" \
    '.files[] | "url = \"\($base)\(.url)\"\noutput = \"\($dir)/\(.path)\""' \
    "$sites/small/mac/files.json" >"$work/curl.config"
  seconds=$(timed "$log" curl --cacert "$ca" --create-dirs --fail --no-progress-meter -K "$work/curl.config" "$@")
  (cd "$game" && sha256sum --quiet --strict -c "$work/small.sums") >&2 || { echo "curl: a digest differs" >&2; exit 1; }
  echo "$seconds"
}

run_zsync() {
  rm -rf "$game" && mkdir -p "$game"
  local seconds
  seconds=$(cd "$game" && timed "$work/nginx-plain/access.log" \
    zsync -q -i "$chunk/old-build/data/big.pak" -o "$game/big.pak" "$http/chunk/zsync/new.zsync")
  check_patch "$game/big.pak" zsync
  echo "$seconds"
}

check_patch() {  # file tool
  [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$new_sha" ] || { echo "$2: the result differs from the new file" >&2; exit 1; }
}

jq -r '.files[] | "\(.sha256) *\(.path)"' "$sites/small/mac/files.json" >"$work/small.sums"

# --- The rows: each alternates its two commands; the median counts ------------------------------------
table=()
measure() {  # label target ours-command... -- theirs-command...
  local label=$1 target=$2 ours=() theirs=() u=() t=() mu mt uc tc load round
  shift 2
  while [ "$1" != -- ]; do ours+=("$1"); shift; done
  shift
  theirs=("$@")
  for round in $(seq "$rounds"); do
    load=$(uptime | sed 's/.*load average: //')
    u+=("$("${ours[@]}")")
    uc=$(connections)
    t+=("$("${theirs[@]}")")
    tc=$(connections)
    echo "  $label, round $round: tarvo2-update ${u[-1]} s ($uc), ${theirs[0]#run_} ${t[-1]} s ($tc); load $load" >&2
  done
  mu=$(bench_median "${u[@]}") mt=$(bench_median "${t[@]}")
  table+=("$(printf '%-40s %8s %8s %6s %8s   %-32s %s' "$label" "$mu" "$mt" "$(bench_ratio "$mu" "$mt")" \
    "$target" "$uc" "$tc")")
}

log_tls=$work/nginx-tls/access.log log_plain=$work/nginx-plain/access.log
start_load=$(uptime)
measure "HTTPS install, vs curl --http2 -Z 100" "<= 1.1" run_update "$https/small" "$log_tls" -- \
  run_curl "$https" "$log_tls" -Z --http2 --parallel-max 100
measure "HTTP/1.1 install, vs curl -Z 6" "<= 1.0" run_update "$http/small" "$log_plain" -- \
  run_curl "$http" "$log_plain" -Z --parallel-max 6
if $patch; then
  patch_update() { run_update "$http/chunk/new" "$log_plain" "$chunk/seed" && check_patch "$game/data/big.pak" tarvo2-update; }
  measure "1 % patch of 512 MiB, vs zsync" "<= 1.0" patch_update -- run_zsync
fi

echo "Through a relay adding 25 ms each way (50 ms round trip), median of $rounds; seconds."
echo "Load at the start: $start_load"
echo "Load at the end:   $(uptime)"
printf '%-40s %8s %8s %6s %8s   %-32s %s\n' row update other ratio target "update's connections" \
  "other's connections"
printf '%s\n' "${table[@]}"

#!/usr/bin/env bash
# Installs what is missing, builds, publishes the demo release, serves it on loopback and starts
# the launcher on it.
#
#   ./scripts/demo.sh             the demo; the launcher runs from build/demo/app/Tarvo2.app, a
#                                 bundle sealed with a throwaway demo key (build/demo/keys, made
#                                 once), so that it can replace itself
#   ./scripts/demo.sh --keep      the same, but without a display it keeps running after the
#                                 screenshot until the launcher ends or Ctrl+C
#   ./scripts/demo.sh --release   while the demo runs (second terminal): publishes the next game
#                                 release into the demo's site
#   ./scripts/demo.sh --preload   while the demo runs: publishes the next game release ahead
#                                 (mac/next.json, opening in five minutes), with a changed map, so
#                                 that the open launcher downloads it in the background
#   ./scripts/demo.sh --open      while the demo runs: opens the release published ahead; the
#                                 open launcher installs it at its next check from what it
#                                 downloaded ahead
#   ./scripts/demo.sh --launcher  while the demo runs: builds a newer launcher (next patch version,
#                                 in build/demo/next-build), seals and packs it with the demo key
#                                 and publishes it with the next game release; the open launcher
#                                 installs it at its next check, restarts and shows the new version
#
# With a display the launcher simply runs; closing it (and the build that replaced it, if any)
# also stops the web server. Without one (no DISPLAY) it runs on a virtual screen until the game
# is ready, a screenshot is saved to build/demo/screenshot.png and everything is stopped again
# (unless --keep). With --keep, each build that replaces the running one is followed in turn, and
# once it is ready a screenshot of it is saved to build/demo/screenshot-updated.png. The output of
# every launcher goes to build/demo/launcher.log.
#
# TARVO2_DEMO_RATE=500k (any nginx limit_rate value) slows the downloads down so that the
# progress can be watched. The launcher checks for a new release every 10 seconds in the demo.
#
# For the tests: TARVO2_DEMO_DIR puts the demo's files elsewhere than build/demo, and
# TARVO2_DEMO_BUNDLES names a folder of ready launcher bundles, <version>/Tarvo2.app, whose
# programs trust the demo key; the demo then builds no launcher but installs the oldest of them and
# publishes the one of the next version from there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case "$mode" in
  "" | --keep | --release | --preload | --open | --launcher) ;;
  *) echo "Kullanım: $0 [--keep | --release | --preload | --open | --launcher]" >&2; exit 2 ;;
esac

build=${TARVO2_BUILD_DIR:-$top/build}
demo=${TARVO2_DEMO_DIR:-$top/build/demo}
bundles=${TARVO2_DEMO_BUNDLES:-}
gamebuild=$demo/gamebuild
site=$demo/site
game=$demo/game
web=$demo/nginx
keys=$demo/keys
app=$demo/app/Tarvo2.app
mkdir -p "$demo" "$web"

# The CFBundleShortVersionString of a bundle; nothing when it cannot be read.
bundle_version() {
  sed -n '/CFBundleShortVersionString/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' "$1/Contents/Info.plist" 2>/dev/null || true
}

"$top/scripts/setup.sh"

# --- The demo key pair, made once; the launcher trusts only bundles sealed with it -----------------
if [ ! -f "$keys/private.pem" ] || [ ! -f "$keys/public.pem" ]; then
  [ -x "$build/tools/tarvo2-seal" ] || "$top/scripts/build.sh"
  mkdir -p "$keys"
  chmod 0700 "$keys"
  rm -f "$keys/private.pem" "$keys/public.pem"
  "$build/tools/tarvo2-seal" keygen "$keys/private.pem" "$keys/public.pem"
fi
chmod 0600 "$keys/private.pem"
# A second pair signs the game releases (mac/files.json.sig); the launcher takes only those.
if [ ! -f "$keys/release-private.pem" ] || [ ! -f "$keys/release-public.pem" ]; then
  rm -f "$keys/release-private.pem" "$keys/release-public.pem"
  "$build/tools/tarvo2-seal" keygen "$keys/release-private.pem" "$keys/release-public.pem" >/dev/null
fi
[ -n "$bundles" ] || "$top/scripts/build.sh" -DTARVO2_TRUSTED_KEY="$keys/public.pem" \
  -DTARVO2_RELEASE_KEY="$keys/release-public.pem"

# --- Opening the release published ahead ----------------------------------------------------------
if [ "$mode" = --open ]; then
  [ -f "$site/mac/files.json" ] || { echo "Önce demoyu başlatın: $0" >&2; exit 1; }
  [ -f "$site/mac/next.json" ] || { echo "Açılacak sonraki sürüm yok; önce: $0 --preload" >&2; exit 1; }
  "$build/tools/tarvo2-publish" open "$site" --key "$keys/release-private.pem" >/dev/null
  echo "demo-$(cat "$demo/release") açıldı; açık başlatıcı onu bir sonraki denetimde önceden indirdiklerinden kurar."
  exit 0
fi

# --- The demo release: the stand-in game and a few data files -----------------------------------
# The release number (build/demo/release) is 1 for a fresh demo; --release and --launcher publish
# the next one, with the number in a data file so that the release really changes.
release=1
if [ -n "$mode" ] && [ "$mode" != --keep ]; then
  [ -f "$demo/release" ] && release=$(( $(cat "$demo/release") + 1 ))
  [ -f "$site/mac/files.json" ] || { echo "Önce demoyu başlatın: $0" >&2; exit 1; }
fi
mkdir -p "$gamebuild/bin" "$gamebuild/data/dil" "$gamebuild/data/harita"
cp "$build/tools/demo-game" "$gamebuild/bin/tarvo2-game"
printf 'Tarvo2 demo sürümü\n' > "$gamebuild/BENIOKU.txt"
printf 'baslik=Tarvo2\nsurum=demo-%s\n' "$release" > "$gamebuild/data/oyun.ini"
printf 'oyna=Oyna\nayarlar=Ayarlar\n' > "$gamebuild/data/dil/tr.txt"
printf 'play=Play\nsettings=Settings\n' > "$gamebuild/data/dil/en.txt"
# A few larger files, made once, so that the download shows some progress.
for name in ova vadi kale; do
  [ -f "$gamebuild/data/harita/$name.pak" ] || head -c 8000000 /dev/urandom > "$gamebuild/data/harita/$name.pak"
done
[ -f "$gamebuild/data/muzik.pak" ] || head -c 24000000 /dev/urandom > "$gamebuild/data/muzik.pak"
# A release published ahead changes a map too, so that there is something to download ahead.
[ "$mode" != --preload ] || head -c 8000000 /dev/urandom > "$gamebuild/data/harita/kale.pak"

offer=()
if [ "$mode" = --launcher ]; then
  # A newer launcher build: the installed bundle's version with its last number raised, built in
  # a build folder of its own with the same trusted key, laid out, sealed and packed.
  current=$(bundle_version "$app")
  [[ "$current" =~ ^([0-9.]*\.)?([0-9]+)$ ]] || current=1.0.0
  [[ "$current" =~ ^([0-9.]*\.)?([0-9]+)$ ]]
  next="${BASH_REMATCH[1]}$((BASH_REMATCH[2] + 1))"
  nextbuild=$demo/next-build
  staging=$demo/next
  if [ -n "$bundles" ]; then
    nextbuild=$bundles/$next
    [ -d "$nextbuild/Tarvo2.app" ] || { echo "Launcher $next hazır değil: $nextbuild/Tarvo2.app yok" >&2; exit 1; }
  else
    echo "Launcher $next derleniyor ($nextbuild)…"
    if ! { cmake -S "$top" -B "$nextbuild" -G Ninja -DTARVO2_WERROR=ON -DTARVO2_TRUSTED_KEY="$keys/public.pem" \
             -DTARVO2_RELEASE_KEY="$keys/release-public.pem" -DTARVO2_BUNDLE_VERSION="$next" && cmake --build "$nextbuild" --target bundle --parallel 2; } \
         >"$demo/next-build.log" 2>&1; then
      cat "$demo/next-build.log" >&2
      exit 1
    fi
  fi
  rm -rf "$staging"
  mkdir -p "$staging"
  cp -R "$nextbuild/Tarvo2.app" "$staging/Tarvo2.app"
  "$build/tools/tarvo2-seal" seal "$staging/Tarvo2.app" --key "$keys/private.pem"
  "$build/tools/tarvo2-seal" pack "$staging/Tarvo2.app" "$staging/Tarvo2-mac.zip"
  offer=(--launcher "$staging/Tarvo2-mac.zip" --pubkey "$keys/public.pem")
fi
ahead=()
# A fresh demo has no release ahead; one left from an earlier demo would name an older release.
[ -n "$mode" ] && [ "$mode" != --keep ] || rm -f "$site/mac/next.json" "$site/mac/next.json.sig"
if [ "$mode" = --preload ]; then
  opens=$(date -u -d '+5 minutes' +%Y-%m-%dT%H:%M:00Z)
  ahead=(--preload --opens-at "$opens")
fi
"$build/tools/tarvo2-publish" "$gamebuild" "$site" --release "demo-$release" --run bin/tarvo2-game \
  --key "$keys/release-private.pem" "${offer[@]}" "${ahead[@]}" >/dev/null
echo "$release" > "$demo/release"
case "$mode" in
  --release)
    echo "demo-$release yayımlandı; açık başlatıcı onu bir sonraki denetimde bulur."
    exit 0 ;;
  --preload)
    echo "demo-$release önceden yayımlandı (açılış $opens); açık başlatıcı onu bir sonraki denetimde arka planda indirir. Açmak için: $0 --open"
    exit 0 ;;
  --launcher)
    echo "Launcher $next, demo-$release ile yayımlandı; açık başlatıcı onu bir sonraki denetimde kurar ve yeniden başlar."
    exit 0 ;;
esac

# --- The launcher, laid out as a bundle and sealed with the demo key ------------------------------
rm -rf "$demo/app"
if [ -n "$bundles" ]; then
  mkdir -p "$demo/app"
  first=$(cd "$bundles" && ls -d */Tarvo2.app | sort -V | head -n 1)
  cp -R "$bundles/$first" "$app"
else
  cmake --install "$build" --prefix "$demo/app" >/dev/null
fi
"$build/tools/tarvo2-seal" seal "$app" --key "$keys/private.pem"
launcher=$app/Contents/MacOS/tarvo2-launcher
# The launcher's record of the archives it installed describes the bundle that an earlier demo
# updated, not this fresh one; left over, it would keep the launcher from installing an archive it
# has tried once already (the demo publishes the same archive for the same version).
rm -f "$game/launcher-self.json"

# --- Following the launcher through its self-updates ---------------------------------------------
# A launcher that updates itself swaps the new build into the bundle, starts it, and ends only
# once it has started. From the swap on, the old process no longer runs the program that lies in
# the bundle, and for a moment the new one does not yet either; so looking for "a launcher running
# from the bundle" at any time can miss the handover. Once the launcher being followed has ended,
# though, its successor, if any, already runs the bundle's program, and a single look finds it.

# Sets `started` to the start time of a running process (clock ticks since boot), which tells it
# apart from a later process with the same number; fails when it has ended or only waits to be
# reaped. It sets a variable rather than printing: the loops that wait for Ctrl+C call it, and
# bash 5.2 can fail to run the interrupt trap (a syntax error, status 2, instead of 130) when the
# signal comes while it parses a command substitution.
start_time() {
  local stat
  started=
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The fields after the program name, which may hold spaces and parentheses: the state first,
  # the start time twentieth.
  set -- ${stat##*) }
  [ "${1:-Z}" != Z ] && [ -n "${20:-}" ] || return 1
  started=${20}
}
# The processes running the program that lies in the bundle now, as "pid start-time" lines, the
# earliest started first (a launcher's own child that has not yet run another program comes
# after it).
bundle_launchers() {
  local p started
  for p in /proc/[0-9]*; do
    if [ "$p/exe" -ef "$launcher" ] && start_time "${p#/proc/}"; then
      echo "${p#/proc/} $started"
    fi
  done | sort -n -k 2
}
# Whether the process with this number and start time still runs.
still_running() {
  local started
  [ -n "$2" ] && start_time "$1" && [ "$started" = "$2" ]
}
# Waits until the process with this number and start time has ended.
wait_for_end() {
  while still_running "$1" "$2"; do sleep 0.2; done
}
# The number of the access log's last line that asked for a launcher archive (0 when none).
last_launcher_download() {
  awk '/"GET \/launcher\// { n = NR } END { print n + 0 }' "$web/access.log"
}
# Whether the release list was asked for after line $1 of the access log.
list_asked_after() {
  awk -v after="$1" 'NR > after && /"GET \/mac\/files\.json/ { found = 1 } END { exit !found }' "$web/access.log"
}
# Called once the launcher being followed has ended: follows its successor, and the successor's,
# until one ends without a successor. Without a display, a screenshot of each one is saved once it
# is ready: its first check asks for the release list after the archive it was installed from was
# downloaded, and the window shows the outcome a moment later.
follow_successors() {
  local next pid start asked waited
  for (( ; ; )); do
    next=$(bundle_launchers)
    [ -n "$next" ] || return 0
    read -r pid start <<<"${next%%$'\n'*}"
    echo "Launcher kendini güncelledi: $(bundle_version "$app") sürümü çalışıyor (süreç $pid)."
    if [ -n "$xvfb_pid" ]; then
      asked=$(last_launcher_download)
      waited=0
      until list_asked_after "$asked" || [ "$waited" -ge 600 ] || ! still_running "$pid" "$start"; do
        sleep 0.1
        waited=$((waited + 1))
      done
      sleep 2
      if still_running "$pid" "$start"; then
        import -window root "$demo/screenshot-updated.png"
        echo "Yeni sürümün ekran görüntüsü: $demo/screenshot-updated.png"
      fi
    fi
    wait_for_end "$pid" "$start"
  done
}

# --- nginx on a free loopback port ---------------------------------------------------------------
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
rate=${TARVO2_DEMO_RATE:-0}
write_nginx_conf() {
  cat > "$web/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $web/nginx.pid;
error_log $web/error.log;
events { worker_connections 128; }
http {
  types { application/json json; application/octet-stream bin; application/zip zip; }
  default_type application/octet-stream;
  access_log $web/access.log;
  client_body_temp_path $web/client_body;
  proxy_temp_path $web/proxy;
  fastcgi_temp_path $web/fastcgi;
  uwsgi_temp_path $web/uwsgi;
  scgi_temp_path $web/scgi;
  server {
    listen 127.0.0.1:$1;
    root $site;
    limit_rate $rate;
    location / { }
  }
}
CONF
}
nginx_pid=""
xvfb_pid=""
launcher_pid=""
# A launcher that replaced itself is no child of this shell, so `wait` does not wait for it: the
# demo waits for its end itself, so that once the demo has ended no launcher runs any more (one that
# is still ending would otherwise outlive the demo for as long as its ending takes). The launchers
# end before the virtual screen and the web server go, so that they end the way they end when
# closed. One that has not ended after 30 seconds is killed.
stop_all() {
  local pid start running waited
  running=$(bundle_launchers)
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
  while read -r pid start; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done <<<"$running"
  while read -r pid start; do
    waited=0
    while still_running "$pid" "$start" && [ "$waited" -lt 150 ]; do
      sleep 0.2
      waited=$((waited + 1))
    done
    still_running "$pid" "$start" && kill -KILL "$pid" 2>/dev/null || true
  done <<<"$running"
  [ -n "$launcher_pid" ] && wait "$launcher_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Another server (another demo, a test) may take the port between the look and nginx's bind; nginx
# writes its pid file only once it has bound, and gives up when the port stays taken.
port=18080
for (( ; ; )); do
  while port_in_use "$port"; do port=$((port + 1)); done
  write_nginx_conf "$port"
  rm -f "$web/nginx.pid"
  : >"$web/error.log"
  /usr/sbin/nginx -p "$web" -c "$web/nginx.conf" -e "$web/error.log" >/dev/null 2>&1 &
  nginx_pid=$!
  for _ in $(seq 100); do
    [ "$(cat "$web/nginx.pid" 2>/dev/null)" = "$nginx_pid" ] && break 2
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  if ! grep -q "Address already in use" "$web/error.log"; then
    echo "Web sunucusu başlatılamadı:" >&2
    cat "$web/error.log" >&2
    exit 1
  fi
  port=$((port + 1))
done
echo "Demo sürümü http://127.0.0.1:$port adresinde yayında; oyun klasörü: $game"

export VUREK2_LAUNCHER_BASE="http://127.0.0.1:$port"
export VUREK2_LAUNCHER_DIR="$game"
export VUREK2_LAUNCHER_POLL=10
echo "Yeni bir launcher yayımlamak için başka bir uçbirimde: $0 --launcher"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$launcher" || true
  # A launcher that updated itself has started its successor from the bundle; the demo runs on
  # until that one is closed too.
  follow_successors
  exit 0
fi

# --- No display: a virtual screen, wait for the game to be ready, take a screenshot ---------------
# Xvfb takes the first free display itself and writes its number once it accepts clients.
: >"$demo/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$demo/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$demo/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
display=$(tr -dc 0-9 <"$demo/display")
[ -n "$display" ] || { echo "Sanal ekran başlatılamadı." >&2; exit 1; }
export DISPLAY=":$display"
# A fresh game folder, so that the demo shows a whole download.
rm -rf "$game"
"$launcher" >"$demo/launcher.log" 2>&1 &
launcher_pid=$!
start_time "$launcher_pid" || true
launcher_start=$started
echo "Launcher çıktısı: $demo/launcher.log"
waited=0
until [ -e "$game/last-update.txt" ]; do
  if ! still_running "$launcher_pid" "$launcher_start"; then
    echo "Başlatıcı beklenmedik biçimde kapandı:" >&2
    cat "$demo/launcher.log" >&2
    exit 1
  fi
  if [ "$waited" -ge 1200 ]; then
    echo "Oyun 120 saniyede hazır olmadı; ekran görüntüsü yine de alınıyor." >&2
    break
  fi
  sleep 0.1
  waited=$((waited + 1))
done
sleep 2
import -window root "$demo/screenshot.png"
echo "Ekran görüntüsü: $demo/screenshot.png"
if [ "$mode" = --keep ]; then
  echo "Sanal ekran $DISPLAY üzerinde çalışmaya devam ediyor (Ctrl+C ile durdurun)."
  wait_for_end "$launcher_pid" "$launcher_start"
  follow_successors
fi

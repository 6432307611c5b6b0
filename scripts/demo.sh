#!/usr/bin/env bash
# Installs what is missing, builds, publishes the demo release, serves it on loopback and starts
# the launcher on it.
#
# With a display the launcher simply runs; closing it also stops the web server. Without one
# (no DISPLAY) it runs on a virtual screen until the game is ready, a screenshot is saved to
# build/demo/screenshot.png and everything is stopped again.
#
# TARVO2_DEMO_RATE=500k (any nginx limit_rate value) slows the downloads down so that the
# progress can be watched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"

build=${TARVO2_BUILD_DIR:-$top/build}
demo=$top/build/demo
gamebuild=$demo/gamebuild
site=$demo/site
game=$demo/game
web=$demo/nginx
mkdir -p "$demo" "$web"

# --- The demo release: the stand-in game and a few data files -----------------------------------
mkdir -p "$gamebuild/bin" "$gamebuild/data/dil" "$gamebuild/data/harita"
cp "$build/tools/demo-game" "$gamebuild/bin/tarvo2-game"
printf 'Tarvo2 demo sürümü\n' > "$gamebuild/BENIOKU.txt"
printf 'baslik=Tarvo2\nsurum=demo\n' > "$gamebuild/data/oyun.ini"
printf 'oyna=Oyna\nayarlar=Ayarlar\n' > "$gamebuild/data/dil/tr.txt"
printf 'play=Play\nsettings=Settings\n' > "$gamebuild/data/dil/en.txt"
# A few larger files, made once, so that the download shows some progress.
for name in ova vadi kale; do
  [ -f "$gamebuild/data/harita/$name.pak" ] || head -c 8000000 /dev/urandom > "$gamebuild/data/harita/$name.pak"
done
[ -f "$gamebuild/data/muzik.pak" ] || head -c 24000000 /dev/urandom > "$gamebuild/data/muzik.pak"
"$build/tools/tarvo2-publish" "$gamebuild" "$site" --version "demo-1" --run bin/tarvo2-game >/dev/null

# --- nginx on a free loopback port ---------------------------------------------------------------
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=18080
while port_in_use "$port"; do port=$((port + 1)); done
rate=${TARVO2_DEMO_RATE:-0}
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
    listen 127.0.0.1:$port;
    root $site;
    limit_rate $rate;
    location / { }
  }
}
CONF
/usr/sbin/nginx -p "$web" -c "$web/nginx.conf" -e "$web/error.log" &
nginx_pid=$!
xvfb_pid=""
launcher_pid=""
stop_all() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop_all EXIT
for _ in $(seq 100); do
  port_in_use "$port" && break
  kill -0 "$nginx_pid" 2>/dev/null || { echo "Web sunucusu başlatılamadı:" >&2; cat "$web/error.log" >&2; exit 1; }
  sleep 0.1
done
echo "Demo sürümü http://127.0.0.1:$port adresinde yayında; oyun klasörü: $game"

export VUREK2_LAUNCHER_BASE="http://127.0.0.1:$port"
export VUREK2_LAUNCHER_DIR="$game"
launcher=$build/src/app/tarvo2-launcher

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$launcher"
  exit 0
fi

# --- No display: a virtual screen, wait for the game to be ready, take a screenshot ---------------
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
export DISPLAY=":$display"
# A fresh game folder, so that the demo shows a whole download.
rm -rf "$game"
"$launcher" >"$demo/launcher.log" 2>&1 &
launcher_pid=$!
waited=0
until [ -e "$game/last-update.txt" ]; do
  kill -0 "$launcher_pid" 2>/dev/null || { echo "Başlatıcı beklenmedik biçimde kapandı:" >&2; cat "$demo/launcher.log" >&2; exit 1; }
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

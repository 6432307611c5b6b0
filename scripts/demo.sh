#!/usr/bin/env bash
# Installs what is missing, builds, publishes the demo release, serves it with nginx on loopback and
# starts the launcher on it. The demo's files live in <build>/demo: the game build (demo-game as
# the game client), the published site and the game directory, which is kept between runs.
#
#   ./scripts/demo.sh            the window (falls back to the headless updater without a display)
#   ./scripts/demo.sh --release  publishes a new demo release into the running demo's site and exits
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVO2_BUILD_DIR:-$top/build}
demo=$build/demo

"$top/scripts/setup.sh"
"$top/scripts/build.sh"

# The demo game build: the stand-in client and some data. A release number in a data file makes
# every --release a real change.
release=1
[ -f "$demo/release" ] && release=$(cat "$demo/release")
if [ "${1:-}" = "--release" ]; then
  release=$((release + 1))
fi
rm -rf "$demo/build"
mkdir -p "$demo/build/bin" "$demo/build/data" "$demo/site"
cp "$build/tools/demo-game" "$demo/build/bin/vurek2"
chmod 0755 "$demo/build/bin/vurek2"
head -c 4000000 < <(yes "Tarvo2 demo dünyası") > "$demo/build/data/world.pak"
echo "Demo sürümü $release" > "$demo/build/data/release.txt"
"$build/tools/tarvo2-publish" "$demo/build" "$demo/site" --version "demo-$release" --run bin/vurek2
echo "$release" > "$demo/release"
if [ "${1:-}" = "--release" ]; then
  echo "Açık başlatıcı yeni sürümü bir sonraki denetimde bulur."
  exit 0
fi

# nginx as the site and CDN, on the first free port from 18080 on, logging into the demo folder.
work=$demo/nginx
mkdir -p "$work"
nginx_pid=""
cleanup() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true; }
trap cleanup EXIT
for port in $(seq 18080 18120); do
  cat > "$work/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 128; }
http {
  types { application/json json; application/octet-stream bin; }
  default_type application/octet-stream;
  access_log $work/access.log;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$port; root $demo/site; }
}
EOF
  /usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    if curl -fs -o /dev/null "http://127.0.0.1:$port/mac/files.json"; then break 2; fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
if [ -z "$nginx_pid" ]; then
  echo "nginx başlatılamadı; ayrıntılar: $work/error.log" >&2
  exit 1
fi

export VUREK2_LAUNCHER_BASE="http://127.0.0.1:$port"
export VUREK2_LAUNCHER_DIR="$demo/game"
echo "Demo sitesi: $VUREK2_LAUNCHER_BASE  ·  oyun klasörü: $VUREK2_LAUNCHER_DIR"
echo "Yeni bir sürüm yayımlamak için başka bir uçbirimde: $0 --release"
if [ -x "$build/src/app/tarvo2-launcher" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$build/src/app/tarvo2-launcher"
else
  echo "Ekran bulunamadı; pencere yerine uçbirim güncelleyicisi çalışıyor (Ctrl+C ile çıkın)."
  "$build/tools/tarvo2-update" --watch
fi

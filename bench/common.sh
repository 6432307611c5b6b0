# Shared by the whole-program benchmarks (sourced, not run): the Release build, nginx on a free
# loopback port, a virtual screen, timing and ratio helpers.
#
# Environment: TARVO2_BENCH_BUILD_DIR (default build-bench: a Release build, reused when present).

bench_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_build=${TARVO2_BENCH_BUILD_DIR:-$bench_top/build-bench}
mkdir -p "$bench_build"
bench_build=$(cd "$bench_build" && pwd)  # nginx needs absolute paths

# Installs tools that only the benchmarks use (so they are not part of scripts/setup.sh).
# Arguments: pairs of command and Debian package.
bench_need() {
  local missing=() sudo=""
  while [ $# -ge 2 ]; do
    command -v "$1" >/dev/null || [ -x "$1" ] || missing+=("$2")
    shift 2
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Builds the given targets in the Release build, configuring it first when needed.
bench_build_targets() {
  if [ ! -f "$bench_build/CMakeCache.txt" ]; then
    cmake -S "$bench_top" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARVO2_BUILD_TESTS=OFF -DTARVO2_BUILD_BENCH=OFF >/dev/null
  fi
  if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$bench_build/CMakeCache.txt"; then
    echo "$bench_build is not a Release build; measuring anything else is pointless." >&2
    exit 1
  fi
  if grep -q '^TARVO2_BUILD_GUI:BOOL=OFF$' "$bench_build/CMakeCache.txt"; then
    cmake -S "$bench_top" -B "$bench_build" -DTARVO2_BUILD_GUI=ON >/dev/null
  fi
  if [[ " $* " == *_bench\ * ]] && grep -q '^TARVO2_BUILD_BENCH:BOOL=OFF$' "$bench_build/CMakeCache.txt"; then
    cmake -S "$bench_top" -B "$bench_build" -DTARVO2_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$bench_build" --target "$@" -j2 >/dev/null
}

# Pids to stop when the benchmark ends, newest first.
bench_pids=()
bench_cleanups=()
bench_stop_all() {
  local pid cleanup
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for cleanup in "${bench_cleanups[@]}"; do eval "$cleanup"; done
}
trap bench_stop_all EXIT

bench_port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Serves the folder $2 with nginx on a free loopback port from $3 on, its files under $1.
# With a fourth argument "log", every request is logged to $1/access.log as
# "uri status body-bytes protocol connection-number". With a certificate and its key as fifth and
# sixth arguments, the server speaks HTTPS only, offering HTTP/2. Sets bench_port.
bench_nginx() {
  local web=$1 root=$2 port=$3 pid access="access_log off;" tls=""
  mkdir -p "$web"
  if [ "${4:-}" = log ]; then
    access="log_format bytes '\$uri \$status \$body_bytes_sent \$server_protocol \$connection';"
    access+=" access_log $web/access.log bytes;"
    : >"$web/access.log"
  fi
  [ -z "${5:-}" ] || tls=" ssl http2; ssl_certificate $5; ssl_certificate_key $6"
  for (( ; ; )); do
    while bench_port_in_use "$port"; do port=$((port + 1)); done
    cat >"$web/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $web/nginx.pid;
error_log $web/error.log;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  $access
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $web/client_body;
  proxy_temp_path $web/proxy;
  fastcgi_temp_path $web/fastcgi;
  uwsgi_temp_path $web/uwsgi;
  scgi_temp_path $web/scgi;
  server {
    listen 127.0.0.1:$port$tls;
    root $root;
    location / { }
  }
}
CONF
    rm -f "$web/nginx.pid"
    : >"$web/error.log"
    /usr/sbin/nginx -p "$web" -c "$web/nginx.conf" -e "$web/error.log" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do
      if [ "$(cat "$web/nginx.pid" 2>/dev/null)" = "$pid" ]; then
        bench_pids=("$pid" "${bench_pids[@]}")
        bench_port=$port
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # Another server took the port between the look and the bind: try the next one.
    if ! grep -q "Address already in use" "$web/error.log"; then
      echo "nginx did not start:" >&2
      cat "$web/error.log" >&2
      exit 1
    fi
    port=$((port + 1))
  done
}

# Starts a virtual screen (Xvfb picks a free display) and exports DISPLAY; $1 is a scratch folder.
bench_xvfb() {
  local dir=$1 pid display
  mkdir -p "$dir"
  : >"$dir/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
  pid=$!
  bench_pids=("$pid" "${bench_pids[@]}")
  for _ in $(seq 100); do
    [ -s "$dir/display" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  display=$(tr -dc 0-9 <"$dir/display")
  [ -n "$display" ] || { echo "Xvfb did not start." >&2; exit 1; }
  export DISPLAY=":$display"
  bench_xvfb_pid=$pid
}

# Makes, once, a throwaway CA (DIR/ca.pem) and a certificate for 127.0.0.1 signed by it
# (DIR/server.pem, DIR/server.key), for nginx over HTTPS; clients trust it through SSL_CERT_FILE.
bench_tls() {
  local tls=$1
  [ -f "$tls/server.pem" ] && return 0
  rm -rf "$tls" && mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Bench CA" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n' >"$tls/ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 3650 -extfile "$tls/ext" -out "$tls/server.pem.tmp" 2>/dev/null
  mv "$tls/server.pem.tmp" "$tls/server.pem"
}

bench_elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
bench_median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.2f", a / b }'; }

#!/usr/bin/env bash
# Loads our HTTP server and nginx, each serving the same fixed body with the same headers,
# with wrk over loopback, and prints requests per second of each and their ratio.
# Run by hand (never in CI):  bench/http_vs_nginx.sh [seconds]
#   BUILD_DIR   build directory of the release preset (default build/release)
#   IO_THREADS  our I/O threads and nginx's worker processes (default 2)
#   WORKERS     our handler threads (default 4)
#   CONNS       wrk connections (default 64); WRK_THREADS wrk threads (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD_DIR:-build/release}
io=${IO_THREADS:-2}
workers=${WORKERS:-4}
conns=${CONNS:-64}
wrk_threads=${WRK_THREADS:-4}

scripts/install-deps nginx-light wrk curl

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target http_fixed_body -j "$(nproc)" >/dev/null

source bench/lib.sh


# 128 bytes of printable text, the same for both servers.
body='tavermoss fixed body for the load test: the same bytes, the same headers, over loopback, so only the servers differ. ok.'
printf '%s\n' "${body:0:127}" >"$tmp/body.txt"

ours_port=$(free_port)
"$build/bench/http_fixed_body" "127.0.0.1:$ours_port" "$tmp/body.txt" "$io" "$workers" 2>"$tmp/ours.log" &
pids+=($!)

nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $io;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "${body:0:127}\n"; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=($!)

wait_port "$ours_port" /
wait_port "$nginx_port" /
if ! cmp -s <(curl -s "http://127.0.0.1:$ours_port/") <(curl -s "http://127.0.0.1:$nginx_port/"); then
  echo "the two servers answer different bodies" >&2
  exit 1
fi

ours=$(rps "$ours_port" /)
theirs=$(rps "$nginx_port" /)
echo "tavermoss: $ours requests/s (io threads $io, workers $workers)"
echo "nginx:     $theirs requests/s (worker processes $io)"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio:     %.2f x nginx\n", a / b }'

#!/usr/bin/env bash
# Loads one public media object through the whole production handler chain (request
# metadata, optional session, the web handler: registry read, publication check, a file
# opened without following links and sent with sendfile) and nginx serving the very same
# file from disk, with wrk over loopback. Prints requests per second of each and their ratio.
# Run by hand (never in CI):  bench/media_vs_nginx.sh [seconds]
#   BUILD_DIR   build directory of the release preset (default build/release)
#   IO_THREADS  our I/O threads and nginx's worker processes (default 2)
#   WORKERS     our handler threads (default 8)
#   CONNS       wrk connections (default 64); WRK_THREADS wrk threads (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD_DIR:-build/release}
io=${IO_THREADS:-2}
workers=${WORKERS:-8}
conns=${CONNS:-64}
wrk_threads=${WRK_THREADS:-4}

scripts/install-deps nginx-light wrk curl

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target media_bench_server -j "$(nproc)" >/dev/null

source bench/lib.sh

mkdir -p "$tmp/site"
chmod 755 "$tmp" "$tmp/site"
ours_port=$(free_port)
"$build/bench/media_bench_server" "127.0.0.1:$ours_port" "$tmp/site" "$io" "$workers" 2>"$tmp/ours.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$tmp/site/key" ] && break; sleep 0.1; done
path="/media/$(cat "$tmp/site/key")"
wait_port "$ours_port" "$path" || { cat "$tmp/ours.log" >&2; exit 1; }
# nginx's workers drop privileges: they must be able to read the file.
chmod 644 "$tmp/site/object"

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
  sendfile on;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/site;
    location = $path { default_type application/pdf; try_files /object =404; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=($!)
wait_port "$nginx_port" "$path" || { cat "$tmp/nginx/error.log" >&2; exit 1; }

if ! cmp -s <(curl -s "http://127.0.0.1:$ours_port$path") <(curl -s "http://127.0.0.1:$nginx_port$path"); then
  echo "the two servers answer different bodies for $path" >&2
  exit 1
fi

echo "connections $conns, io threads / nginx workers $io, handler threads $workers"
ours=$(rps "$ours_port" "$path")
theirs=$(rps "$nginx_port" "$path")
echo "/media/<key> ($(wc -c <"$tmp/site/object") bytes)"
echo "  tavermoss: $ours requests/s"
echo "  nginx:     $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ratio:     %.2f x nginx\n", a / b }'

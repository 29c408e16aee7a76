#!/usr/bin/env bash
# Loads the public site through the whole production handler chain (request metadata,
# optional session, the web handler over the real platform state and application store)
# and nginx serving the very same bytes as static files, with wrk over loopback: a
# published content page (one store read, one Markdown rendering, one template rendering
# per request) and the news index (one store read and a merged, sorted list per request).
# Prints requests per second of each and their ratio.
# Run by hand (never in CI):  bench/public_vs_nginx.sh [seconds]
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
cmake --build "$build" --target public_bench_server -j "$(nproc)" >/dev/null

source bench/lib.sh



content=/news/one-build-many-hosts/
index=/news/
static=/robots.txt

mkdir -p "$tmp/site"
# nginx's workers drop privileges: they must be able to read the two pages.
chmod 755 "$tmp" "$tmp/site"
ours_port=$(free_port)
"$build/bench/public_bench_server" "127.0.0.1:$ours_port" "$tmp/site" "$io" "$workers" 2>"$tmp/ours.log" &
pids+=($!)
wait_port "$ours_port" "$content" || { cat "$tmp/ours.log" >&2; exit 1; }
# A static file through the whole chain; nginx serves the same bytes from disk.
curl -s "http://127.0.0.1:$ours_port$static" >"$tmp/site/robots.txt"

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
  default_type "text/html; charset=utf-8";
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/site;
    location = $content { try_files /content.html =404; }
    location = $index { try_files /news.html =404; }
    location = $static { default_type "text/plain; charset=utf-8"; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=($!)
wait_port "$nginx_port" "$content" || { cat "$tmp/nginx/error.log" >&2; exit 1; }

for path in "$content" "$index" "$static"; do
  if ! cmp -s <(curl -s "http://127.0.0.1:$ours_port$path") <(curl -s "http://127.0.0.1:$nginx_port$path"); then
    echo "the two servers answer different bodies for $path" >&2
    exit 1
  fi
done

echo "connections $conns, io threads / nginx workers $io, handler threads $workers"
for path in "$content" "$index" "$static"; do
  ours=$(rps "$ours_port" "$path")
  theirs=$(rps "$nginx_port" "$path")
  case "$path" in
    "$content") file=content.html ;;
    "$index") file=news.html ;;
    *) file=robots.txt ;;
  esac
  echo "$path ($(wc -c <"$tmp/site/$file") bytes)"
  echo "  tavermoss: $ours requests/s"
  echo "  nginx:     $theirs requests/s"
  awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ratio:     %.2f x nginx\n", a / b }'
done

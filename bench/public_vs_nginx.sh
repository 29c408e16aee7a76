#!/usr/bin/env bash
# Loads the public site through the whole production handler chain (request metadata,
# optional session, the web handler over the real platform state and application store)
# and nginx serving the very same bytes as static files, with wrk over loopback. The store
# holds ITEMS published news, writing and project items each (Markdown of 2 to 20 KB) and
# six policies with their revisions; every store-backed kind of page is measured (landing,
# the three indexes, a page of each kind, a policy revision, the feed, the sitemap), then a
# page pre-rendered at start-up and a static file. Prints requests per second of each, their
# ratio, and our server's resident memory before and after each page's run.
# Both servers are pinned to the same processors, wrk to others, so that the ratios stay
# comparable on a machine that other work loads; the load average is printed with them.
# Run by hand (never in CI):  bench/public_vs_nginx.sh [seconds]
#   BUILD_DIR    build directory of the release preset (default build/release)
#   SERVER_CPUS  processors of both servers (default 0-3); WRK_CPUS those of wrk (default 4-7);
#                "all" for both runs everything unpinned, our server on its own defaults and
#                nginx with worker_processes auto
#   IO_THREADS   our I/O threads and nginx's worker processes (default: SERVER_CPUS' count)
#   WORKERS      our handler threads (default 8)
#   ITEMS        published items per kind (default 50)
#   CONNS        wrk connections (default 64); WRK_THREADS wrk threads (default 4)
#   PAGES        a space-separated subset of the measured addresses (default all)
#   REBUILD      0 measures the server as last built (default 1: build it first)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

scripts/install-deps nginx-light wrk curl

source bench/lib.sh
public_server_settings
wrk_bin=$(command -v wrk)
wrk() { $(pin "$wrk_cpus") "$wrk_bin" "$@"; }

# nginx's workers drop privileges: they must be able to read the pages.
chmod 755 "$tmp"
start_public_server
chmod -R a+rX "$tmp/site"

nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $([ "$io" = 0 ] && echo auto || echo "$io");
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
    index index.html;
    location = /news/feed.xml { default_type "application/atom+xml; charset=utf-8"; }
    location = /sitemap.xml { default_type "application/xml; charset=utf-8"; }
    location = /robots.txt { default_type "text/plain; charset=utf-8"; }
  }
}
CONF
$(pin "$server_cpus") nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=($!)
wait_port "$nginx_port" /robots.txt || { cat "$tmp/nginx/error.log" >&2; exit 1; }

mapfile -t all_pages <"$tmp/pages.txt"
read -r -a pages <<<"${PAGES:-${all_pages[*]}}"
for path in "${pages[@]}"; do
  ours_body=$(curl -s "http://127.0.0.1:$ours_port$path" | sha256sum)
  theirs_body=$(curl -s "http://127.0.0.1:$nginx_port$path" | sha256sum)
  # The landing page shows its rendering time, so only its length can match.
  if [ "$path" = / ]; then
    ours_body=$(curl -s "http://127.0.0.1:$ours_port$path" | wc -c)
    theirs_body=$(curl -s "http://127.0.0.1:$nginx_port$path" | wc -c)
  fi
  if [ "$ours_body" != "$theirs_body" ]; then
    echo "the two servers answer different bodies for $path" >&2
    exit 1
  fi
done

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$ours_pid/status"; }
echo "connections $conns, io threads / nginx workers $io, handler threads $workers, $items items per kind"
echo "servers on processors $server_cpus, wrk on $wrk_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for path in "${pages[@]}"; do
  before=$(rss)
  ours=$(rps "$ours_port" "$path")
  after=$(rss)
  theirs=$(rps "$nginx_port" "$path")
  file="$tmp/site$path"
  [ "${path: -1}" = / ] && file="${file}index.html"
  awk -v p="$path" -v n="$(wc -c <"$file")" -v a="$ours" -v b="$theirs" -v m0="$before" -v m1="$after" \
    'BEGIN { printf "%-30s %7d bytes  tavermoss %9.0f/s  nginx %9.0f/s  ratio %.2f x nginx  rss %d -> %d KiB\n",
             p, n, a, b, a / b, m0, m1 }'
done
echo "load average afterwards $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Cheap requests while heavy public pages load the server. A site of ITEMS published news
# items, seeded through the editing API, makes the landing page, the news index, the feed
# and the sitemap large (about 130, 160, 165 and 30 KB at 400 items). CONNS visitors without
# a session fetch those four in turn as fast as they can (wrk), while latency_probe paces
# GETs of /robots.txt and /healthz on keep-alive connections of their own and of
# /robots.txt on a new connection each time. Prints the heavy pages' requests per second and
# the probes' waits (50th and 99th percentiles, longest): with the server idle, under the
# load, and the load alone (the probes' own requests take some of the server's time). With BASELINE_BUILD_DIR, the same runs are made against that build's
# server too, over the same store, before ours: "before and after" in one run. With
# LOAD=items, the visitors fetch instead DENSE single news items whose bodies take over a
# millisecond each to render.
# Run by hand (never in CI):  bench/heavy_pages.sh [seconds]
#   BUILD_DIR           build directory of the release preset (default build/release)
#   BASELINE_BUILD_DIR  a release build of another commit to measure first (default none)
#   ITEMS               published news items (default 400)
#   SITE                a folder that keeps the seeded site for later runs, which then skip
#                       the seeding (default: a new site each run)
#   SERVER_CPUS         the server's processors (default 0-3); WRK_CPUS wrk's (default 4-6);
#                       PROBE_CPUS the probe's (default 7)
#   CONNS               heavy visitors (default 64); WRK_THREADS wrk threads (default 3)
#   ROUNDS              loaded runs of each server, alternating (default 1)
#   LOAD                what the visitors fetch: lists (the four pages above, the default) or
#                       items (the dense items)
#   DENSE               dense news items seeded beside the others (default 8 with LOAD=items,
#                       else 0)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD_DIR:-build/release}
baseline=${BASELINE_BUILD_DIR:-}
items=${ITEMS:-400}
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-6}
probe_cpus=${PROBE_CPUS:-7}
conns=${CONNS:-64}
wrk_threads=${WRK_THREADS:-3}
rounds=${ROUNDS:-1}
load=${LOAD:-lists}
case $load in
  lists) dense=${DENSE:-0} ;;
  items) dense=${DENSE:-8} ;;
  *) echo "LOAD is lists or items" >&2; exit 2 ;;
esac

scripts/install-deps wrk curl python3

if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" --target tavermoss latency_probe -j "${JOBS:-3}" >/dev/null
fi
bin=$build/src/cmd/tavermoss/tavermoss
probe=$build/bench/latency_probe

source bench/lib.sh
ulimit -n "$(ulimit -Hn)"

news_site "$bin" "$items" "$dense"
if [[ $load = lists ]]; then
  pages=(/sitemap.xml /news/feed.xml /news/ /)
else
  pages=()
  for n in $(seq "$dense"); do pages+=("/news/dense-item-$n/"); done
fi
serve "$bin" "$server_cpus"
for page in "${pages[@]}"; do
  printf '%-24s %7d bytes\n' "$page" "$(curl -s "http://127.0.0.1:$port$page" | wc -c)"
done
kill -TERM "$server"
wait "$server" || true

{
  printf 'local paths = {'
  printf '"%s", ' "${pages[@]}"
  printf '}\n'
  cat <<'LUA'
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
LUA
} >"$tmp/heavy.lua"

probes=(/robots.txt 8 2 /healthz 8 2 /robots.txt 0 5)

# measure NAME BINARY: idle probes, then the heavy load with the probes beside it.
measure() {
  serve "$2" "$server_cpus"
  for page in "${pages[@]}"; do curl -s -o /dev/null "http://127.0.0.1:$port$page"; done
  echo "== $1: idle"
  taskset -c "$probe_cpus" "$probe" "127.0.0.1:$port" 3 "${probes[@]}"
  echo "== $1: $conns visitors on the heavy pages alone"
  taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" -s "$tmp/heavy.lua" \
    "http://127.0.0.1:$port/" >"$tmp/wrk.out"
  awk '/^Requests\/sec:/ {printf "heavy pages      %s requests per second\n", $2} /Non-2xx/ {print}' "$tmp/wrk.out"
  echo "== $1: $conns visitors on the heavy pages, with the probes"
  taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$conns" -d"$((seconds + 2))s" -s "$tmp/heavy.lua" \
    "http://127.0.0.1:$port/" >"$tmp/wrk.out" &
  local load=$!
  sleep 1
  taskset -c "$probe_cpus" "$probe" "127.0.0.1:$port" "$seconds" "${probes[@]}"
  wait "$load"
  awk '/^Requests\/sec:/ {printf "heavy pages      %s requests per second\n", $2} /Non-2xx/ {print}' "$tmp/wrk.out"
  kill -TERM "$server"
  wait "$server" || true
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq "$rounds"); do
  if [[ -n "$baseline" ]]; then measure baseline "$baseline/src/cmd/tavermoss/tavermoss"; fi
  measure "this build" "$bin"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

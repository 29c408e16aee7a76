#!/usr/bin/env bash
# Stops under load: on a site of ITEMS published news items (its landing page, news index,
# feed and sitemap large), CONNS keep-alive clients of stop_probe fetch the heavy pages and
# cheap ones in turn as fast as answers come; after STOP_AFTER_MS the probe sends the server
# SIGTERM itself, and tells for every request whether it was answered. A graceful stop
# answers everything sent before the signal: a request whose bytes were all sent before it
# and that got no whole answer was dropped, and any answer other than 2xx is a failure.
# Requests sent after the signal may be refused (the listener is closed). Repeated ROUNDS
# times, each on a new server over the same site; prints each round and how long the server
# took to stop.
# Run by hand (never in CI):  bench/stop_under_load.sh [rounds]
#   BUILD_DIR     build directory of the release preset (default build/release)
#   SERVER_BIN    the server to stop (default: the build's; another commit's, to compare)
#   ITEMS         published news items (default 400); SITE keeps the seeded site (see lib.sh)
#   CONNS         clients (default 256)
#   STOP_AFTER_MS load before the signal (default 1500)
#   SERVER_CPUS   the server's processors (default 0-3); PROBE_CPUS the clients' (default 4-7)
#   PATHS         the addresses fetched in turn (default the four heavy pages, /robots.txt,
#                 /healthz and /projects/)
# Exits non-zero when a request was dropped, an answer was not 2xx or a stop was not clean.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-24}
build=${BUILD_DIR:-build/release}
items=${ITEMS:-400}
conns=${CONNS:-256}
stop_after=${STOP_AFTER_MS:-1500}
server_cpus=${SERVER_CPUS:-0-3}
probe_cpus=${PROBE_CPUS:-4-7}
read -r -a paths <<<"${PATHS:-/sitemap.xml /news/feed.xml /news/ / /robots.txt /healthz /projects/}"

scripts/install-deps curl python3

if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" --target tavermoss stop_probe -j "${JOBS:-$(nproc)}" >/dev/null
fi
bin=${SERVER_BIN:-$build/src/cmd/tavermoss/tavermoss}

source bench/lib.sh
ulimit -n "$(ulimit -Hn)"
news_site "$bin" "$items"

failed=0
echo "$conns clients on ${paths[*]}; SIGTERM after ${stop_after} ms; $rounds rounds"
for round in $(seq "$rounds"); do
  serve "$bin" "$server_cpus"
  : >"$tmp/probe.err"
  outcome=0
  $(pin "$probe_cpus") "$build/bench/stop_probe" "127.0.0.1:$port" "$server" "$stop_after" "$conns" "${paths[@]}" \
    >"$tmp/probe.out" 2>"$tmp/probe.err" || outcome=$?
  signalled=$(date +%s.%N)
  status=0
  wait "$server" || status=$?
  stopped=$(date +%s.%N)
  printf 'round %2d: %s; server exit %d, %.2f s after the probe ended\n' "$round" "$(cat "$tmp/probe.out")" "$status" \
    "$(awk -v a="$signalled" -v b="$stopped" 'BEGIN { print b - a }')"
  head -5 "$tmp/probe.err"
  if [[ "$outcome" != 0 || "$status" != 0 ]]; then failed=1; fi
done
errors=$(grep -c '"level":"ERROR"' "$tmp/server.log" || true)
echo "server error records: $errors"
grep '"level":"ERROR"' "$tmp/server.log" | head -5 || true
exit "$failed"

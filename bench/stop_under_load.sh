#!/usr/bin/env bash
# A stop under load: wrk drives the news index of the built server (a store read per
# request) over many connections, the server gets SIGTERM halfway through, and the script
# reports how every request that got an answer was answered. A graceful stop finishes the
# requests in flight, so no answer may be other than 2xx. Socket errors are no answers:
# once the listener is closed wrk's new connections are refused (wrk counts them as
# connect or write errors), and a keep-alive connection closed by the stop just as wrk
# sent its next request shows as a read error.
# Run by hand (never in CI):  bench/stop_under_load.sh [seconds]
#   BUILD_DIR     build directory of the release preset (default build/release)
#   CONNS         wrk connections (default 256); WRK_THREADS wrk threads (default 4)
#   STOP_AFTER    seconds of load before SIGTERM (default: half the run)
#   PAGE          the address loaded (default /news/)
# Exits non-zero when an answer was not 2xx or the server did not stop cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-6}
build=${BUILD_DIR:-build/release}
conns=${CONNS:-256}
wrk_threads=${WRK_THREADS:-4}
stop_after=${STOP_AFTER:-$((seconds / 2))}
page=${PAGE:-/news/}

scripts/install-deps wrk curl

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target tavermoss -j "${JOBS:-$(nproc)}" >/dev/null
bin=$build/src/cmd/tavermoss/tavermoss

source bench/lib.sh

fresh_site "$bin"

port=$(free_port)
"$bin" -listen "127.0.0.1:$port" 2>"$tmp/server.log" &
server=$!
pids+=("$server")
wait_port "$port" /healthz || { cat "$tmp/server.log" >&2; exit 1; }

# Counts every answer by status in each wrk thread and adds them up at the end.
cat >"$tmp/statuses.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) statuses = {} end
function response(status, headers, body) statuses[status] = (statuses[status] or 0) + 1 end
function done(summary, latency, requests)
  local total, other = {}, 0
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("statuses")) do total[status] = (total[status] or 0) + n end
  end
  local codes = {}
  for status in pairs(total) do table.insert(codes, status) end
  table.sort(codes)
  for _, status in ipairs(codes) do
    io.write(string.format("answers %d: %d\n", status, total[status]))
    if status < 200 or status > 299 then other = other + total[status] end
  end
  local e = summary.errors
  io.write(string.format("non-2xx answers: %d\n", other))
  io.write(string.format("socket errors: connect %d, read %d, write %d, timeout %d\n",
    e.connect, e.read, e.write, e.timeout))
end
LUA

wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" -s "$tmp/statuses.lua" "http://127.0.0.1:$port$page" \
  >"$tmp/wrk.out" 2>&1 &
load=$!
pids+=("$load")
sleep "$stop_after"
signalled=$(date +%s.%N)
kill -TERM "$server"
status=0
wait "$server" || status=$?
stopped=$(date +%s.%N)
wait "$load" || true

echo "$conns connections on $page for ${seconds}s, SIGTERM after ${stop_after}s"
grep -E '^(answers|non-2xx|socket errors)' "$tmp/wrk.out" || { cat "$tmp/wrk.out"; exit 1; }
awk -v a="$signalled" -v b="$stopped" 'BEGIN { printf "server stopped %.2f s after the signal", b - a }'
echo " with status $status"
errors=$(grep -c '"level":"ERROR"' "$tmp/server.log" || true)
echo "server error records: $errors"
grep '"level":"ERROR"' "$tmp/server.log" | head -5 || true

other=$(sed -n 's/^non-2xx answers: //p' "$tmp/wrk.out")
[[ "$other" == 0 && "$status" == 0 ]]

#!/usr/bin/env bash
# Whether the public site's memory stays flat under a long load: the same server and store
# as bench/public_vs_nginx.sh (ITEMS published items per kind), loaded by wrk for SECONDS
# with every connection going round all the store-backed and pre-rendered pages in turn,
# while our resident memory is read once a second. Prints the resident memory at start,
# after a warm-up pass over the pages, every tenth second of the run and at its end, the
# growth over the run after the warm-up, and the pages' sizes, so that what the run holds
# can be set against what the pages need.
# Run by hand (never in CI):  bench/memory_run.sh [seconds]
#   BUILD_DIR    build directory of the release preset (default build/release)
#   SERVER_CPUS  processors of the server (default 0-3); WRK_CPUS those of wrk (default 4-7)
#   IO_THREADS   our I/O threads (default: SERVER_CPUS' count); WORKERS handler threads (8)
#   ITEMS        published items per kind (default 50)
#   CONNS        wrk connections (default 64); WRK_THREADS wrk threads (default 4)
#   REBUILD      0 measures the server as last built (default 1: build it first)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/install-deps wrk curl

source bench/lib.sh
public_server_settings
start_public_server
port=$ours_port
pid=$ours_pid
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }

mapfile -t pages <"$tmp/pages.txt"
largest=0
for path in "${pages[@]}"; do
  size=$(curl -s "http://127.0.0.1:$port$path" | wc -c)
  [ "$size" -gt "$largest" ] && largest=$size
done
start=$(rss)

# Each connection starts at its own page and then takes the next one, request by request.
{
  echo 'local paths = {'
  for path in "${pages[@]}"; do printf '  "%s",\n' "$path"; done
  echo '}'
  cat <<'LUA'
local next_index = 0
function setup(thread) thread:set("first", next_index); next_index = next_index + 7 end
local i = 0
function init(args) i = first end
function request()
  i = i + 1
  return wrk.format("GET", paths[(i % #paths) + 1])
end
LUA
} >"$tmp/rotate.lua"

taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$conns" -d5s -s "$tmp/rotate.lua" "http://127.0.0.1:$port/" >/dev/null
warm=$(rss)

taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" -s "$tmp/rotate.lua" \
  "http://127.0.0.1:$port/" >"$tmp/wrk.txt" &
wrk_pid=$!
samples=()
for _ in $(seq "$seconds"); do
  sleep 1
  kill -0 "$wrk_pid" 2>/dev/null || break
  samples+=("$(rss)")
done
wait "$wrk_pid"
end=$(rss)

echo "${#pages[@]} pages (largest $largest bytes), $items items per kind, $conns connections, $seconds s"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg); $(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt") requests/s"
echo "resident memory: at start $start KiB, after the warm-up $warm KiB, after the run $end KiB"
line="every tenth second:"
for i in "${!samples[@]}"; do
  [ $(((i + 1) % 10)) -eq 0 ] && line+=" ${samples[$i]}"
done
echo "$line KiB"
printf '%s\n' "${samples[@]}" | sort -n | awk -v w="$warm" -v l="$largest" -v c="$conns" '
  NR == 1 { min = $1 } { max = $1 }
  END { printf "over the run: lowest %d KiB, highest %d KiB, highest above the warm-up %d KiB ", min, max, max - w
        printf "(%d connections times the largest page: %d KiB)\n", c, c * l / 1024 }'

# Shared by the wrk comparison scripts (sourced, never run alone): a temporary folder and
# the processes to stop when the script ends, a free loopback port, waiting for a server,
# one measured wrk run, a fresh site and the public page benchmark's server. rps expects
# $seconds, $conns and $wrk_threads to be set.

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A loopback port nothing listens on.
free_port() {
  local p
  while :; do
    p=$(shuf -i 20000-60999 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# wait_port PORT PATH: until the server on PORT answers PATH, for at most 20 s.
wait_port() {
  for _ in $(seq 200); do
    curl -sf -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  return 1
}

# rps PORT PATH: requests per second over $seconds, after a one-second warm-up.
rps() {
  wrk -t"$wrk_threads" -c"$conns" -d1s "http://127.0.0.1:$1$2" >/dev/null
  wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" "http://127.0.0.1:$1$2" | awk '/^Requests\/sec:/ {print $2}'
}

# pin CPUS: the command prefix that runs a command on those processors, none for "all"; the
# command is then the process started (taskset execs it), so $! names it.
pin() {
  [ "$1" = all ] || echo "taskset -c $1"
}

# The settings of the public page benchmark's server, from the environment (the scripts that
# use it list them in their headers).
public_server_settings() {
  build=${BUILD_DIR:-build/release}
  server_cpus=${SERVER_CPUS:-0-3}
  wrk_cpus=${WRK_CPUS:-4-7}
  if [ "$server_cpus" = all ]; then
    # Everything unpinned, our server on its own defaults, nginx with one worker per processor.
    io=${IO_THREADS:-0}
    workers=${WORKERS:-0}
  else
    io=${IO_THREADS:-$(taskset -c "$server_cpus" nproc)}
    workers=${WORKERS:-8}
  fi
  items=${ITEMS:-50}
  conns=${CONNS:-64}
  wrk_threads=${WRK_THREADS:-4}
}

# start_public_server: the release build's bench/public_bench_server (built first unless
# REBUILD=0) over a store in $tmp seeded with $items published items per kind, on a free
# port, pinned to $server_cpus; sets ours_port and ours_pid once it answers.
start_public_server() {
  if [ "${REBUILD:-1}" != 0 ]; then
    cmake --preset release -B "$build" >/dev/null
    cmake --build "$build" --target public_bench_server -j 3 >/dev/null
  fi
  ours_port=$(free_port)
  $(pin "$server_cpus") "$build/bench/public_bench_server" "127.0.0.1:$ours_port" "$tmp" "$io" "$workers" \
    "$items" 2>"$tmp/ours.log" &
  ours_pid=$!
  pids+=("$ours_pid")
  wait_port "$ours_port" /healthz || { cat "$tmp/ours.log" >&2; return 1; }
}

# fresh_site BINARY: a migrated store in $tmp with a first owner and its home organization,
# exported as the server's settings.
fresh_site() {
  export TAVERMOSS_DATABASE_PATH="$tmp/tavermoss.db"
  export TAVERMOSS_MEDIA_PATH="$tmp/media"
  "$1" admin migrate >/dev/null
  local owner home
  owner=$("$1" admin bootstrap-owner -email owner@example.com -username owner -display-name Owner \
    -output-file "$tmp/enrollment-link")
  home=$(sed -n 's/.* organization_id=\([^ ]*\) .*/\1/p' <<<"$owner")
  [[ -n "$home" ]] || { echo "no organization identifier in: $owner" >&2; return 1; }
  export TAVERMOSS_HOME_ORGANIZATION_ID="$home"
}

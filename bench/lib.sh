# Shared by the wrk comparison scripts (sourced, never run alone): a temporary folder and
# the processes to stop when the script ends, a free loopback port, waiting for a server,
# one measured wrk run, and a fresh site. Expects $seconds, $conns and $wrk_threads to be set.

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

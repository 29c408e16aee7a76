# Shared by the load scripts (sourced, never run alone): a temporary folder and the
# processes to stop when the script ends, a free loopback port, waiting for a server, one
# measured wrk run, a fresh site, a site of many news items and the public page
# benchmark's server. rps expects $seconds, $conns and $wrk_threads to be set.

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

# serve BINARY CPUS: the server on a free port, pinned to CPUS ("all": unpinned), its log
# appended to $tmp/server.log; sets port and server once it answers.
serve() {
  port=$(free_port)
  $(pin "$2") "$1" -listen "127.0.0.1:$port" 2>>"$tmp/server.log" &
  server=$!
  pids+=("$server")
  wait_port "$port" /healthz || { cat "$tmp/server.log" >&2; return 1; }
}

# news_site BINARY ITEMS [DENSE]: a site of ITEMS published news items, exported as the
# server's settings, which make the landing page, the news index, the feed and the sitemap
# large; and DENSE more (default 0), /news/dense-item-<n>/, whose bodies come near the
# content rules' limit on nodes, so that each one takes over a millisecond to render. The
# items are saved and published through the editing API with a key for the owner, at the
# five calls a second it allows one member (400 items take about three minutes). With SITE
# set, the seeded site is kept there and later runs take it as it is.
news_site() {
  if [[ -n "${SITE:-}" && -f "$SITE/tavermoss.db" ]]; then
    export TAVERMOSS_DATABASE_PATH="$SITE/tavermoss.db" TAVERMOSS_MEDIA_PATH="$SITE/media"
    TAVERMOSS_HOME_ORGANIZATION_ID=$(cat "$SITE/home-organization")
    export TAVERMOSS_HOME_ORGANIZATION_ID
    return
  fi
  fresh_site "$1"
  install -d -m 0700 "$tmp/keys"
  "$1" admin issue-api-key -user owner -label "bench seed" -scopes content:read,content:write,content:publish \
    -lifetime 1h -output-file "$tmp/keys/seed" >/dev/null
  serve "$1" all
  python3 - "$port" "$(cat "$tmp/keys/seed")" "$2" "${3:-0}" <<'EOF'
import json, sys, time, urllib.error, urllib.request

port, token, items, dense = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

def call(path, body):
    req = urllib.request.Request("http://127.0.0.1:%s/api/admin/v1/%s" % (port, path), method="POST",
                                 data=json.dumps(body).encode(),
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    while True:
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                raw = r.read()
                return json.loads(raw) if raw else None
        except urllib.error.HTTPError as e:
            # The API takes five calls a second from one member: wait as it says.
            if e.code != 429:
                raise
            time.sleep(float(e.headers.get("Retry-After", "1")))

paragraph = ("The harbour crew logged the tide, the wind and the boats that came in; this note keeps "
             "what they saw for the next watch. ")
for i in range(1, items + 1):
    saved = call("content/save", {
        "id": "", "kind": "news", "revision": 0, "slug": "harbour-note-%d" % i,
        "title": "Harbour note %d: the evening watch" % i,
        "summary": "The watch of day %d, its weather and boats." % i,
        "markdown": "\n\n".join(paragraph * 3 for _ in range(4)),
        "metadata": {"schema": "ferrolin.news.v1", "topics": ["harbour", "watch"]},
    })
    call("content/transition", {"content_id": saved["id"], "revision": saved["revision"], "state": "published"})
# A list of short items with emphasis, code and a link each: about 11 000 nodes in 30 KB.
for i in range(1, dense + 1):
    saved = call("content/save", {
        "id": "", "kind": "news", "revision": 0, "slug": "dense-item-%d" % i,
        "title": "Dense item %d: every boat of the season" % i, "summary": "Every boat, one line each.",
        "markdown": "".join("- *boat %d* **moored** `berth` [log](/news/) kept\n" % n for n in range(1, 850)),
        "metadata": {"schema": "ferrolin.news.v1", "topics": ["harbour"]},
    })
    call("content/transition", {"content_id": saved["id"], "revision": saved["revision"], "state": "published"})
EOF
  kill -TERM "$server"
  wait "$server" || true
  if [[ -n "${SITE:-}" ]]; then
    mkdir -p "$SITE"
    sqlite3 "$TAVERMOSS_DATABASE_PATH" ".backup '$SITE/tavermoss.db'"
    echo "$TAVERMOSS_HOME_ORGANIZATION_ID" >"$SITE/home-organization"
  fi
}

#!/usr/bin/env bash
# Password sign-ins beside ordinary traffic: the p99 latency of /healthz and of a content
# page, first alone, then while eight clients sign in with passwords in a loop. Every
# sign-in costs an Argon2id derivation, and only two run at once; the other requests must
# keep flowing, so the two p99 figures should stay close to the quiet ones.
# Run by hand (never in CI):  bench/sign_in_latency.sh [seconds]
#   BUILD_DIR     build directory (default build/release; configured with the release preset)
#   CONNS         wrk connections (default 32); WRK_THREADS wrk threads (default 2)
#   PAGE          the content page measured (default /projects/)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD_DIR:-build/release}
conns=${CONNS:-32}
wrk_threads=${WRK_THREADS:-2}
page=${PAGE:-/projects/}
signers=8
origin=https://ferrolin.dev

scripts/install-deps wrk curl

if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" --target tavermoss -j "${JOBS:-$(nproc)}" >/dev/null
fi
bin=$build/src/cmd/tavermoss/tavermoss

source bench/lib.sh

fresh_site "$bin"

port=$(free_port)
"$bin" -listen "127.0.0.1:$port" 2>"$tmp/server.log" &
pids+=("$!")
wait_port "$port" /healthz || { cat "$tmp/server.log" >&2; exit 1; }
base="http://127.0.0.1:$port"

# form_token JAR PATH: the form token of a page, its cookie kept in JAR.
form_token() {
  curl -sf -c "$1" -b "$1" "$base$2" | sed -n 's/.*name="csrf_token" value="\([^"]*\)".*/\1/p' | head -n 1
}

# Each client's own account, registered through the form.
for i in $(seq "$signers"); do
  jar="$tmp/jar$i"
  token=$(form_token "$jar" /register/)
  status=$(curl -s -o /dev/null -w '%{http_code}' -b "$jar" -H "Origin: $origin" -H "X-Forwarded-For: 198.18.200.$i" \
    --data-urlencode "csrf_token=$token" --data-urlencode "email=bench$i@example.test" \
    --data-urlencode "username=bench$i" --data-urlencode "display_name=Bench $i" \
    --data-urlencode "password=bench password $i" "$base/register/")
  [[ "$status" == 201 ]] || { echo "registration $i answered $status" >&2; exit 1; }
done

# p99 PATH: the 99th percentile latency over $seconds, after a one-second warm-up.
p99() {
  wrk -t"$wrk_threads" -c"$conns" -d1s "$base$1" >/dev/null
  wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --latency "$base$1" | awk '$1 == "99%" {print $2}'
}

# sign_in_loop N: signs client N in again and again, each attempt from another address so
# the credential limit never refuses it, until killed; counts the sign-ins that succeeded.
sign_in_loop() {
  local jar="$tmp/jar$1" n=0 token status
  token=$(form_token "$jar" /login/)
  while :; do
    n=$((n + 1))
    status=$(curl -s -o /dev/null -w '%{http_code}' -b "$jar" -H "Origin: $origin" \
      -H "X-Forwarded-For: 198.19.$1.$((n % 250 + 1))" \
      --data-urlencode "csrf_token=$token" --data-urlencode "email=bench$1@example.test" \
      --data-urlencode "password=bench password $1" "$base/login/")
    [[ "$status" == 303 ]] && echo ok >>"$tmp/signins"
  done
}

quiet_health=$(p99 /healthz)
quiet_page=$(p99 "$page")

: >"$tmp/signins"
loops=()
for i in $(seq "$signers"); do
  sign_in_loop "$i" &
  loops+=("$!")
  pids+=("$!")
done
sleep 1
busy_health=$(p99 /healthz)
busy_page=$(p99 "$page")
for p in "${loops[@]}"; do kill "$p" 2>/dev/null || true; done

echo "p99 latency with $conns connections over ${seconds}s each"
printf '%-22s %12s %12s\n' "" "quiet" "8 sign-ins"
printf '%-22s %12s %12s\n' "/healthz" "$quiet_health" "$busy_health"
printf '%-22s %12s %12s\n' "$page" "$quiet_page" "$busy_page"
echo "password sign-ins completed meanwhile: $(wc -l <"$tmp/signins")"

#!/usr/bin/env bash
# Signed Stripe webhooks per second into the inbox while the reconciliation worker runs.
# Every delivery is a distinct event, signed with the site's webhook secret moments before
# the run (the receiver refuses signatures older than 300 s), so each accepted request is
# one verification and one new inbox row. The events are of a type the worker finishes
# without asking Stripe, so the worker runs its passes against the same file throughout and
# no request leaves the machine.
# Run by hand (never in CI):  bench/webhook_throughput.sh [seconds]
#   BUILD_DIR     build directory (default build/release; configured with the release preset)
#   CONNS         wrk connections (default 32); WRK_THREADS wrk threads (default 2)
#   EVENTS        distinct signed events prepared (default 400000; each is sent at most once)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD_DIR:-build/release}
conns=${CONNS:-32}
wrk_threads=${WRK_THREADS:-2}
events=${EVENTS:-400000}
secret=whsec_bench_0123456789abcdefghij

scripts/install-deps wrk curl python3

if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" --target tavermoss -j "${JOBS:-$(nproc)}" >/dev/null
fi
bin=$build/src/cmd/tavermoss/tavermoss

source bench/lib.sh

fresh_site "$bin"
export TAVERMOSS_STRIPE_MODE=test
export TAVERMOSS_STRIPE_SECRET_KEY=sk_test_bench_0123456789abcdefghij
export TAVERMOSS_STRIPE_WEBHOOK_SECRET="$secret"

port=$(free_port)
"$bin" -listen "127.0.0.1:$port" 2>"$tmp/server.log" &
pids+=("$!")
wait_port "$port" /healthz || { cat "$tmp/server.log" >&2; exit 1; }

# One line per event: its body, a tab, its Stripe-Signature header.
python3 - "$events" "$secret" >"$tmp/events.tsv" <<'EOF'
import hashlib, hmac, json, sys, time
n, secret = int(sys.argv[1]), sys.argv[2].encode()
t = int(time.time())
for i in range(n):
    body = json.dumps({"id": "evt_bench_%08d" % i, "object": "event", "api_version": "2026-07-29.dahlia",
                       "type": "invoice.paid", "livemode": False, "created": t,
                       "data": {"object": {"id": "in_bench_%08d" % i}}}, separators=(",", ":"))
    mac = hmac.new(secret, b"%d.%s" % (t, body.encode()), hashlib.sha256).hexdigest()
    print("%s\tt=%d,v1=%s" % (body, t, mac))
EOF

# Each wrk thread sends its own share of the events, each once, in order.
cat >"$tmp/webhook.lua" <<EOF
local lines = {}
for line in io.lines("$tmp/events.tsv") do lines[#lines + 1] = line end
local threads, id = $wrk_threads, 0
local count = 0
function setup(thread)
  thread:set("id", id)
  id = id + 1
end
function init(args)
  count = 0
end
function request()
  local line = lines[(count * threads + id) % #lines + 1]
  count = count + 1
  local tab = string.find(line, "\t", 1, true)
  return wrk.format("POST", "/webhooks/stripe",
    {["Content-Type"] = "application/json", ["Stripe-Signature"] = string.sub(line, tab + 1)},
    string.sub(line, 1, tab - 1))
end
EOF

result=$(wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" -s "$tmp/webhook.lua" "http://127.0.0.1:$port")
rate=$(awk '/^Requests\/sec:/ {print $2}' <<<"$result")
non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$result")
read -r stored finished < <(python3 - "$tmp/tavermoss.db" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
stored = db.execute("SELECT COUNT(*) FROM commerce_stripe_events").fetchone()[0]
finished = db.execute("SELECT COUNT(*) FROM commerce_stripe_events WHERE processed_at IS NOT NULL").fetchone()[0]
print(stored, finished)
EOF
)
echo "signed webhooks accepted: ${rate} per second over ${seconds} s (${conns} connections; non-2xx: ${non2xx:-0})"
echo "inbox rows: ${stored}; finished by the worker meanwhile: ${finished}"
if grep -q '"level":"ERROR"' "$tmp/server.log"; then
  echo "the server logged errors:" >&2
  grep '"level":"ERROR"' "$tmp/server.log" | head -5 >&2
  exit 1
fi

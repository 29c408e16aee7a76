#!/usr/bin/env bash
# Write locks held past the busy time-out, again and again, while the reconciliation worker
# drains a backlog of signed webhooks: the server must never stop, its health probe and the
# landing page must keep answering, and every event must end finished, once.
#
# The server runs with payments in test mode against the Stripe stand-in, which takes a
# little while over each Checkout read, so that a pass of 32 events lasts longer than the
# 5 s between passes and the worker is nearly always in the middle of one. Each round posts
# a batch of signed events (Checkout sessions paid at the stand-in, whose orders this site
# never had, so the worker's reconciling write refuses them for good, and invoice events,
# which it finishes without asking Stripe), waits a random moment, and has a separate
# process (Python's sqlite3) hold BEGIN IMMEDIATE on the database for the hold's seconds,
# while /healthz and / are read every half second. The lock therefore lands at whatever
# step the worker is at: taking or renewing its lease, a reconciling write, a finishing
# write. Nothing is posted while a lock is held (the webhook receiver would wait for it and
# answer 500, which Stripe retries).
# Run by hand (never in CI):  bench/worker_under_locks.sh [holds] [seconds]   (20 and 12)
#   BUILD_DIR     a build of the dev preset (default build/dev): only a test build can point
#                 the payment gateway at the stand-in
#   BATCH         events posted before each hold (default 40)
#   GAP           most seconds between a batch and its hold, drawn at random (default 4)
#   STRIPE_DELAY  seconds the stand-in takes over each Checkout read (default 0.25)
#   DRAIN         most seconds to wait after the last hold for every event to be finished
#                 (default 600: the worker takes at most 32 events a pass)
#   LOG           a file to keep the server's log in (default: none)
# Exits non-zero when the server stopped, a read was not answered 200, or an event was not
# finished within DRAIN seconds of the last hold.
set -euo pipefail
cd "$(dirname "$0")/.."
holds=${1:-20}
seconds=${2:-12}
build=${BUILD_DIR:-build/dev}
batch=${BATCH:-40}
gap=${GAP:-4}
delay=${STRIPE_DELAY:-0.25}
drain=${DRAIN:-600}

scripts/install-deps python3 openssl

if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset dev >/dev/null
  cmake --build "$build" --target tavermoss -j "${JOBS:-4}" >/dev/null
fi
bin=$build/src/cmd/tavermoss/tavermoss

source bench/lib.sh

# The stand-in's certificate authority and loopback certificate, as its tests make them.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=standin-ca \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=standin \
  -keyout "$tmp/leaf.key" -out "$tmp/leaf.csr" >/dev/null 2>&1
echo "subjectAltName=IP:127.0.0.1" >"$tmp/leaf.ext"
openssl x509 -req -in "$tmp/leaf.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/leaf.ext" -out "$tmp/leaf.pem" >/dev/null 2>&1
coproc standin { exec python3 src/e2e/stripe/standin.py --cert "$tmp/leaf.pem" --key "$tmp/leaf.key"; }
pids+=("$standin_PID")
read -r _ standin_port <&"${standin[0]}"

fresh_site "$bin"
export TAVERMOSS_STRIPE_MODE=test
export TAVERMOSS_STRIPE_SECRET_KEY=sk_test_bench_0123456789abcdefghij
export TAVERMOSS_STRIPE_WEBHOOK_SECRET=whsec_bench_0123456789abcdefghij
export TAVERMOSS_TEST_STRIPE_API_BASE="https://127.0.0.1:$standin_port"
export TAVERMOSS_TEST_STRIPE_CA_FILE="$tmp/ca.pem"

port=$(free_port)
"$bin" -listen "127.0.0.1:$port" 2>"$tmp/server.log" &
server=$!
pids+=("$server")
wait_port "$port" /healthz || { cat "$tmp/server.log" >&2; exit 1; }

status=0
python3 - "$holds" "$seconds" "$batch" "$gap" "$delay" "$drain" "$port" "$standin_port" "$server" "$tmp" <<'EOF' || status=$?
import hashlib, hmac, json, os, random, ssl, subprocess, sys, threading, time, urllib.request
from datetime import datetime
holds, seconds, batch, gap, delay = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
drain = float(sys.argv[6])
port, standin_port, server, tmp = sys.argv[7], sys.argv[8], int(sys.argv[9]), sys.argv[10]
site = "http://127.0.0.1:%s" % port
stripe = "https://127.0.0.1:%s" % standin_port
database = os.path.join(tmp, "tavermoss.db")
secret = os.environ["TAVERMOSS_STRIPE_WEBHOOK_SECRET"].encode()
key = os.environ["TAVERMOSS_STRIPE_SECRET_KEY"]
tls = ssl.create_default_context(cafile=os.path.join(tmp, "ca.pem"))

def call(url, data=None, headers=None, context=None, timeout=30):
    req = urllib.request.Request(url, data=data, headers=headers or {}, method="POST" if data is not None else "GET")
    try:
        with urllib.request.urlopen(req, context=context, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()

def alive():
    # The server is the shell's child, which reaps it only after this script: an ended
    # server stays a zombie until then.
    try:
        with open("/proc/%d/stat" % server) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

# Every Checkout read at the stand-in takes a while.
call(stripe + "/_standin/fault", json.dumps({"path": "/v1/checkout/sessions/cs_", "kind": "delay",
                                             "seconds": delay, "count": 10**9}).encode(), context=tls)

answered, unanswered, reading = [0], [], [True]
def read():
    while reading[0]:
        for path in ("/healthz", "/"):
            try:
                status, _ = call(site + path, timeout=10)
            except Exception as e:  # refused: the server is gone
                status = repr(e)
            if status == 200:
                answered[0] += 1
            else:
                unanswered.append("%s: %s" % (path, status))
        time.sleep(0.5)
reader = threading.Thread(target=read, daemon=True)
reader.start()

posted = 0
def post_batch(round_):
    global posted
    t = int(time.time())
    for i in range(batch):
        n = "%02d_%03d" % (round_, i)
        if i % 2 == 0:
            form = ("mode=payment&client_reference_id=order_probe_%s&metadata%%5Border_id%%5D=order_probe_%s"
                    "&line_items%%5B0%%5D%%5Bquantity%%5D=1&line_items%%5B0%%5D%%5Bprice_data%%5D%%5Bcurrency%%5D=eur"
                    "&line_items%%5B0%%5D%%5Bprice_data%%5D%%5Bunit_amount%%5D=1000&expires_at=%d" % (n, n, t + 3600))
            status, body = call(stripe + "/v1/checkout/sessions", form.encode(),
                                {"Authorization": "Bearer " + key,
                                 "Content-Type": "application/x-www-form-urlencoded"}, tls)
            assert status == 200, body
            session = json.loads(body)["id"]
            call(stripe + "/_standin/sessions/" + session, json.dumps({"pay": True}).encode(), context=tls)
            kind, obj = "checkout.session.completed", session
        else:
            kind, obj = "invoice.paid", "in_probe_" + n
        event = json.dumps({"id": "evt_probe_" + n, "object": "event", "api_version": "2026-07-29.dahlia",
                            "type": kind, "livemode": False, "created": t, "data": {"object": {"id": obj}}},
                           separators=(",", ":")).encode()
        mac = hmac.new(secret, b"%d.%s" % (t, event), hashlib.sha256).hexdigest()
        status, body = call(site + "/webhooks/stripe", event,
                            {"Content-Type": "application/json", "Stripe-Signature": "t=%d,v1=%s" % (t, mac)})
        assert status == 200, (status, body)
        posted += 1

hold = ("import sqlite3, sys, time\n"
        "c = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)\n"
        "c.execute('BEGIN IMMEDIATE')\n"
        "time.sleep(float(sys.argv[2]))\n"
        "c.execute('ROLLBACK')\n")
started = time.time()
held = []  # (start, end) of each hold
for round_ in range(holds):
    if not alive():
        break
    post_batch(round_)
    time.sleep(random.uniform(0, gap))
    begin = time.time()
    subprocess.run([sys.executable, "-c", hold, database, str(seconds)], check=True)
    held.append((begin, time.time()))
    print("hold %d of %d: %.0f s" % (round_ + 1, holds, seconds), file=sys.stderr, flush=True)

import sqlite3
db = sqlite3.connect(database, timeout=60)
def counts():
    return db.execute("SELECT COUNT(*), COUNT(processed_at) FROM commerce_stripe_events").fetchone()
drained_at = None
last_hold = time.time()
until = last_hold + drain
while alive() and time.time() < until:
    stored, finished = counts()
    if stored == posted and finished == stored:
        drained_at = time.time()
        break
    time.sleep(0.5)
reading[0] = False
reader.join()
stored, finished = counts()
failures = dict(db.execute("SELECT failure, COUNT(*) FROM commerce_stripe_events WHERE processed_at IS NOT NULL "
                           "GROUP BY failure").fetchall())
log = open(os.path.join(tmp, "server.log")).read().splitlines()
steps, met = {}, set()
for line in log:
    if '"Stripe reconciliation pass deferred"' in line:
        record = json.loads(line)
        steps[record["step"]] = steps.get(record["step"], 0) + 1
        at = datetime.fromisoformat(record["time"].replace("Z", "+00:00")).timestamp()
        met.update(i for i, (begin, end) in enumerate(held) if begin <= at <= end + 1)
print("holds: %d of %.0f s each, over %.0f s" % (holds, seconds, time.time() - started))
print("server running at the end: %s" % ("yes" if alive() else "NO"))
print("reads answered 200: %d; not: %d %s" % (answered[0], len(unanswered), unanswered[:3]))
print("events posted %d, stored %d, finished %d%s" % (posted, stored, finished,
      "" if drained_at is None else " (all finished %.0f s after the last hold)" % (drained_at - last_hold)))
print("outcomes: %s" % failures)
print("passes put off, by step: %s; holds that put a pass off: %d of %d" % (steps or "none", len(met), len(held)))
fatal = [l for l in log if "commerce reconciliation:" in l]
if fatal:
    print("the worker stopped the server: %s" % fatal[0])
sys.exit(0 if alive() and not unanswered and not fatal and stored == posted == finished else 1)
EOF
[[ -z "${LOG:-}" ]] || cp "$tmp/server.log" "$LOG"
exit "$status"

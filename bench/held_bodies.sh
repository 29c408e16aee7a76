#!/usr/bin/env bash
# What request bodies held in memory cost the server when many clients send large ones at
# once. CONNS connections (default 300) each post to the Stripe webhook, which needs no
# sign-in, a body declared as 1 MiB less one byte, send all of it but the last byte and
# wait there, as a slow or hostile client would, until the read time-out. Bodies read whole
# are charged to the server's budget (64 MiB) as their bytes arrive, so the ones that would
# take it beyond are answered 503 part way, as soon as they would.
# Prints resident memory before, while every connection holds its body, and after they
# have all been let go, and how many connections were taken on and how many refused.
# Run by hand (never in CI):  bench/held_bodies.sh
#   BUILD_DIR  build directory (default build/release; configured with the release preset)
#   SERVER_BIN the server to measure (default: the build's; another commit's, to compare)
#   CONNS      connections (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
conns=${CONNS:-300}

scripts/install-deps curl python3

if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release -B "$build" >/dev/null
  cmake --build "$build" --target tavermoss -j "${JOBS:-3}" >/dev/null
fi
bin=${SERVER_BIN:-$build/src/cmd/tavermoss/tavermoss}

source bench/lib.sh

fresh_site "$bin"
export TAVERMOSS_STRIPE_MODE=test
export TAVERMOSS_STRIPE_SECRET_KEY=sk_test_bench_0123456789abcdefghij
export TAVERMOSS_STRIPE_WEBHOOK_SECRET=whsec_bench_0123456789abcdefghij
# More descriptors than the connections need, for the client and the server alike.
ulimit -n "$(ulimit -Hn)"

port=$(free_port)
"$bin" -listen "127.0.0.1:$port" 2>"$tmp/server.log" &
pid=$!
pids+=("$pid")
wait_port "$port" /healthz || { cat "$tmp/server.log" >&2; exit 1; }

python3 - "$port" "$conns" "$pid" <<'EOF'
import select, socket, sys, time

port, conns, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
length = (1 << 20) - 1

def rss():
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024

head = ("POST /webhooks/stripe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Stripe-Signature: t=1,v1=00\r\nContent-Length: %d\r\n\r\n" % length).encode()
body = b"x" * (length - 1)

before = rss()
socks = []
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    socks.append([s, memoryview(head + body), b""])

# Send every connection's bytes as the server takes them; a refused one is answered at once.
deadline = time.monotonic() + 12  # within the server's 15 s read time-out
pending = list(socks)
while pending and time.monotonic() < deadline:
    poller = select.poll()
    for c in pending:
        poller.register(c[0], select.POLLOUT)
    writable = {fd for fd, _ in poller.poll(100)}
    for c in pending[:]:
        s = c[0]
        try:
            answer = s.recv(4096)
            if answer:
                c[2] += answer
        except (BlockingIOError, ConnectionError):
            pass
        if c[2]:
            pending.remove(c)
            continue
        if s.fileno() in writable and len(c[1]):
            try:
                n = s.send(c[1][:1 << 16])
                c[1] = c[1][n:]
            except BlockingIOError:
                pass
            except ConnectionError:
                pending.remove(c)
                continue
        if not len(c[1]):
            pending.remove(c)
time.sleep(1)
for c in socks:
    try:
        c[2] += c[0].recv(4096)
    except (BlockingIOError, ConnectionError):
        pass
refused = sum(1 for c in socks if c[2].startswith(b"HTTP/1.1 503"))
held = rss()
for c in socks:
    c[0].close()
time.sleep(2)
after = rss()
print("%d connections, each sending a %d-byte body but its last byte" % (conns, length))
print("answered while sending (refused with 503: %d): %d; still held: %d" %
      (refused, sum(1 for c in socks if c[2]), sum(1 for c in socks if not c[2])))
print("resident memory: before %d MiB, while held %d MiB, after %d MiB" % (before, held, after))
EOF

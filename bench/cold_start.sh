#!/usr/bin/env bash
# Cold start of the release binary: from exec on a migrated database with a bootstrapped
# first owner to the first answer of /healthz, over several starts. Also prints when the
# log's "server started" line came, measured from the same exec.
# Run by hand (never in CI):  bench/cold_start.sh [starts]
#   BUILD_DIR  build directory of the release preset (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
starts=${1:-5}
build=${BUILD_DIR:-build/release}

scripts/install-deps python3

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target tavermoss -j 3 >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TAVERMOSS_DATABASE_PATH="$tmp/tavermoss.db" TAVERMOSS_MEDIA_PATH="$tmp/media"
export TAVERMOSS_ALLOWED_HOSTS=127.0.0.1 TAVERMOSS_STRIPE_MODE=disabled
"$build/src/cmd/tavermoss/tavermoss" admin migrate >/dev/null
created=$("$build/src/cmd/tavermoss/tavermoss" admin bootstrap-owner -email owner@example.test -username owner \
  -display-name Owner -output-file "$tmp/link")
TAVERMOSS_HOME_ORGANIZATION_ID=$(sed -n 's/.*organization_id=\([^ ]*\).*/\1/p' <<<"$created")
export TAVERMOSS_HOME_ORGANIZATION_ID

echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$build/src/cmd/tavermoss/tavermoss" "$starts" <<'PY'
import os, socket, subprocess, sys, time

binary, starts = sys.argv[1], int(sys.argv[2])

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def healthy(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return c.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

for n in range(starts):
    port = free_port()
    env = dict(os.environ, TAVERMOSS_LISTEN=f"127.0.0.1:{port}")
    t0 = time.monotonic()
    p = subprocess.Popen([binary], env=env, stderr=subprocess.PIPE, text=True)
    while not healthy(port):
        if p.poll() is not None:
            sys.exit("the server stopped: " + p.stderr.read())
        time.sleep(0.001)
    ready = time.monotonic() - t0
    p.terminate()
    _, err = p.communicate()
    started = ""
    for line in err.splitlines():
        if '"server started"' in line:
            started = " (\"server started\" logged)"
    print(f"start {n + 1}: first /healthz answer {ready * 1000:.0f} ms after exec{started}")
PY

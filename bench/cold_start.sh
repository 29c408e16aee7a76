#!/usr/bin/env bash
# Cold start of the release binary: from exec on a migrated database with a bootstrapped
# first owner to the first answer of /healthz, over several starts. Also prints when the
# log's "server started" line came, measured from the same exec, and the processor time
# the process had used by the first answer (all threads), which a loaded machine inflates
# far less than the wall-clock figure.
# Run by hand (never in CI):  bench/cold_start.sh [starts]
#   BUILD_DIR  build directory of the release preset (default build/release)
#   CPUS       processors to pin the server to (default: any)
set -euo pipefail
cd "$(dirname "$0")/.."
starts=${1:-5}
build=${BUILD_DIR:-build/release}

scripts/install-deps python3

cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target tavermoss -j 2 >/dev/null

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
python3 - "$build/src/cmd/tavermoss/tavermoss" "$starts" "${CPUS:-}" <<'PY'
import os, socket, subprocess, sys, time

binary, starts, cpus = sys.argv[1], int(sys.argv[2]), sys.argv[3]
prefix = ["taskset", "-c", cpus] if cpus else []
ticks = os.sysconf("SC_CLK_TCK")

def cpu_ms(pid):
    # utime and stime of the whole process, from /proc/PID/stat.
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / ticks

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
    # taskset execs the server in place, so the process is the server's.
    p = subprocess.Popen(prefix + [binary], env=env, stderr=subprocess.PIPE, text=True)
    while not healthy(port):
        if p.poll() is not None:
            sys.exit("the server stopped: " + p.stderr.read())
        time.sleep(0.001)
    ready = time.monotonic() - t0
    used = cpu_ms(p.pid)
    p.terminate()
    _, err = p.communicate()
    started = ""
    for line in err.splitlines():
        if '"server started"' in line:
            started = " (\"server started\" logged)"
    print(f"start {n + 1}: first /healthz answer {ready * 1000:.0f} ms after exec, {used:.0f} ms of processor "
          f"time by then{started}")
PY

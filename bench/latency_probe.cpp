// Measures how long cheap requests wait while something else loads a server (not a Google
// Benchmark): paced GETs of one path on keep-alive connections of their own, and the same on
// a new connection each time (connect, request, answer, close). Each probe sends its next
// request at a fixed pace, not as soon as the last answer came, so a stall shows in the
// figures instead of slowing the probe down. Prints, for each, how many answers came, the
// 50th and 99th percentiles and the longest wait, in milliseconds, and how many failed.
//
//   latency_probe HOST:PORT SECONDS PATH CONNS INTERVAL_MS [PATH CONNS INTERVAL_MS]...
//
// CONNS 0 means one request at a time, each on a new connection.
#include "loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  sockaddr_in addr{};
  std::string host;
};

int connectTo(const Target& t) { return bench::Connect(t.addr); }

// Sends the request and reads one whole answer; false on any failure or an answer not 2xx.
bool exchange(int fd, const std::string& request, std::string& buf) {
  return bench::SendAll(fd, request) && bench::ReadAnswer(fd, buf) != std::string::npos && buf.compare(9, 1, "2") == 0;
}

struct Probe {
  std::string path;
  int conns = 0;
  std::chrono::microseconds interval{};
  std::mutex mu;
  std::vector<double> waits;  // milliseconds
  std::atomic<int> failures{0};
};

void run(const Target& t, Probe& p, Clock::time_point end, bool keepAlive) {
  const std::string request =
      "GET " + p.path + " HTTP/1.1\r\nHost: " + t.host + "\r\n" + (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
  std::vector<double> mine;
  std::string buf;
  int fd = keepAlive ? connectTo(t) : -1;
  for (auto next = Clock::now(); next < end; next += p.interval) {
    std::this_thread::sleep_until(next);
    const auto start = Clock::now();
    if (!keepAlive) fd = connectTo(t);
    const bool ok = fd >= 0 && exchange(fd, request, buf);
    const auto took = Clock::now() - start;
    if (!keepAlive && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (!ok) {
      ++p.failures;
      if (keepAlive) {
        if (fd >= 0) ::close(fd);
        fd = connectTo(t);
      }
      continue;
    }
    mine.push_back(std::chrono::duration<double, std::milli>(took).count());
    // A stall longer than the pace would send a burst next: start again from now instead.
    if (Clock::now() > next + p.interval) next = Clock::now() - p.interval;
  }
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(p.mu);
  p.waits.insert(p.waits.end(), mine.begin(), mine.end());
}

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(std::lround(q * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 3) % 3 != 0) {
    std::fprintf(stderr, "usage: %s HOST:PORT SECONDS PATH CONNS INTERVAL_MS [PATH CONNS INTERVAL_MS]...\n", argv[0]);
    return 2;
  }
  const auto addr = bench::ParseAddress(argv[1]);
  if (!addr) {
    std::fprintf(stderr, "latency_probe: %s is not an IPv4 HOST:PORT\n", argv[1]);
    return 2;
  }
  const Target t{.addr = *addr, .host = argv[1]};
  const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 3; i + 2 < argc; i += 3) {
    auto p = std::make_unique<Probe>();
    p->path = argv[i];
    p->conns = std::atoi(argv[i + 1]);
    p->interval = std::chrono::microseconds(static_cast<long>(std::atof(argv[i + 2]) * 1000));
    probes.push_back(std::move(p));
  }
  std::vector<std::thread> threads;
  for (auto& p : probes) {
    if (p->conns == 0) {
      threads.emplace_back([&t, probe = p.get(), end] { run(t, *probe, end, false); });
    }
    for (int c = 0; c < p->conns; ++c) threads.emplace_back([&t, probe = p.get(), end] { run(t, *probe, end, true); });
  }
  for (auto& th : threads) th.join();
  for (auto& p : probes) {
    std::sort(p->waits.begin(), p->waits.end());
    const std::string how = p->conns == 0 ? "new connections" : std::to_string(p->conns) + " keep-alive";
    std::printf("%-16s %-16s answers %7zu  p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms  failed %d\n", p->path.c_str(),
                how.c_str(), p->waits.size(), percentile(p->waits, 0.5), percentile(p->waits, 0.99),
                p->waits.empty() ? 0.0 : p->waits.back(), p->failures.load());
  }
  return 0;
}

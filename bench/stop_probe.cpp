// Loads a server and stops it, then tells whether every request it was sent before the stop
// was answered (not a Google Benchmark). CONNS keep-alive connections send GETs of the PATHS
// in turn, each as soon as the last answer came (a new connection after an answer that
// closes its own); after STOP_AFTER_MS the probe sends SIGTERM to PID itself, so that the
// moment of the signal and the moments each request was fully sent are read off one clock.
// A request whose bytes were all sent before the signal and that got no whole answer (a
// reset, or the connection closed first) was dropped: the stop must drain it. Requests sent
// after the signal may be refused; they are counted apart. Prints the counts; exits 1 when a
// request was dropped or an answer was not 2xx.
//
//   stop_probe HOST:PORT PID STOP_AFTER_MS CONNS PATH...
#include "loopback.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in target{};
std::string host;
std::atomic<bool> signalled{false};
std::atomic<Clock::rep> signalAt{0};
std::atomic<long> answered{0}, other{0}, dropped{0}, refusedAfter{0};

int connectTo() { return bench::Connect(target); }

enum class Outcome { Answered, Failed };

// Sends one request and reads its answer; sentAt is when its last byte went out. close is set
// when the answer asks for the connection to end.
Outcome exchange(int fd, const std::string& request, Clock::time_point& sentAt, int& status, bool& close) {
  if (!bench::SendAll(fd, request)) return Outcome::Failed;
  sentAt = Clock::now();
  std::string buf;
  const std::size_t end = bench::ReadAnswer(fd, buf);
  if (end == std::string::npos) return Outcome::Failed;
  const std::string head = buf.substr(0, end);
  status = std::atoi(head.c_str() + 9);
  close = head.find("\r\nConnection: close") != std::string::npos;
  return Outcome::Answered;
}

void client(const std::vector<std::string>& paths, std::size_t first) {
  std::size_t next = first;
  int fd = -1;
  for (;;) {
    if (fd < 0) {
      fd = connectTo();
      // Refused once the listener is closed: this client is done.
      if (fd < 0) return;
    }
    const std::string request = "GET " + paths[next++ % paths.size()] + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    Clock::time_point sentAt{};
    int status = 0;
    bool close = false;
    const Outcome got = exchange(fd, request, sentAt, status, close);
    if (got == Outcome::Answered) {
      (status >= 200 && status < 300 ? answered : other)++;
      if (close) {
        ::close(fd);
        fd = -1;
      }
      continue;
    }
    ::close(fd);
    fd = -1;
    const bool sentBefore = sentAt != Clock::time_point{} && sentAt.time_since_epoch().count() < signalAt.load();
    if (signalled.load() && !sentBefore) {
      ++refusedAfter;
    } else {
      ++dropped;
      std::fprintf(
          stderr, "dropped: %s sent %.3f ms before the signal\n", request.substr(4, request.find(' ', 4) - 4).c_str(),
          signalled.load()
              ? std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(signalAt.load())) - sentAt)
                    .count()
              : -1.0);
    }
    if (signalled.load()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST:PORT PID STOP_AFTER_MS CONNS PATH...\n", argv[0]);
    return 2;
  }
  host = argv[1];
  const auto addr = bench::ParseAddress(host);
  if (!addr) {
    std::fprintf(stderr, "stop_probe: %s is not an IPv4 HOST:PORT\n", argv[1]);
    return 2;
  }
  target = *addr;
  const pid_t pid = static_cast<pid_t>(std::atol(argv[2]));
  const auto stopAfter = std::chrono::milliseconds(std::atol(argv[3]));
  const int conns = std::atoi(argv[4]);
  const std::vector<std::string> paths(argv + 5, argv + argc);
  signalAt = Clock::time_point::max().time_since_epoch().count();

  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) threads.emplace_back(client, std::cref(paths), static_cast<std::size_t>(i));
  std::this_thread::sleep_for(stopAfter);
  signalAt = Clock::now().time_since_epoch().count();
  signalled = true;
  if (::kill(pid, SIGTERM) != 0) {
    std::perror("stop_probe: kill");
    return 2;
  }
  for (auto& t : threads) t.join();
  std::printf(
      "answered 2xx %ld, other answers %ld, dropped after being sent before the signal %ld, "
      "refused after the signal %ld\n",
      answered.load(), other.load(), dropped.load(), refusedAfter.load());
  return dropped.load() == 0 && other.load() == 0 ? 0 : 1;
}

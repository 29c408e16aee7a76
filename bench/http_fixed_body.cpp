// A tiny server answering every request with one fixed body, for load tests of the HTTP
// server against a reference server (bench/http_vs_nginx.sh).
//   http_fixed_body LISTEN BODY_FILE [IO_THREADS] [WORKERS]
#include "base/http/server.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

using namespace tavermoss::base;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN BODY_FILE [IO_THREADS] [WORKERS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string length = std::to_string(body.size());

  // Block the stop signals in every thread; one thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  http::Settings s;
  s.IOThreads = argc > 3 ? std::stoi(argv[3]) : 2;
  s.Workers = argc > 4 ? std::stoi(argv[4]) : 4;
  s.Handler = [&](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("Content-Length", length);
    w.WriteHeader(200);
    if (r.Method() != "HEAD") (void)w.Write(body);
  };
  auto server = http::Server::New(std::move(s));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  if (auto l = (*server)->Listen(argv[1]); !l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", (*server)->Addr().c_str());
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    (void)(*server)->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
  });
  auto served = (*server)->Serve();
  waiter.join();
  return served.error().Is(http::ErrServerClosed) ? 0 : 1;
}

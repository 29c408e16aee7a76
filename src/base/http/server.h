// The HTTP/1.1 server: a listener, keep-alive connections read and written on a few I/O
// threads, and handlers run as plain blocking functions on a pool of worker threads, so a
// slow handler never holds up another connection.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavermoss::base::http {

namespace detail {
struct ServerImpl;
}

// What Serve returns once Shutdown or Close has stopped the server: the normal end.
inline constexpr ErrorCode ErrServerClosed{"http: Server closed"};

// Runs on a worker thread and may block (unless Settings::AnswersAtOnce chose the request:
// then it runs on the connection's I/O thread and must not). The answer is buffered and sent when it returns
// (a handler that writes nothing answers 200 with an empty body). Its request's Context
// ends when the client goes away or stops sending, at the write deadline, when the
// server is forced to stop or BaseContext ends, and when the handler returns. An
// exception escaping it is logged and answered 500, and the connection is closed.
using Handler = std::function<void(ResponseWriter&, Request&)>;
// Chooses the most body bytes a request may carry, from its head alone (method, path,
// headers), before any byte of the body is read. It runs on an I/O thread: it must be
// quick and must not block.
using BodyLimitFunc = std::function<std::size_t(const Request&)>;
// Chooses, from the head alone and under the same rules, the requests whose body is handed
// to the handler as a stream while it arrives (Request::OpenBody) instead of being read
// whole into memory first.
using StreamBodyFunc = std::function<bool(const Request&)>;
// Chooses, from the head alone and under the same rules, the requests without a body whose
// handler needs nothing that can block (its answer is held in memory): the handler then
// runs on the connection's I/O thread, sparing the hand-off to a worker and back. The
// handler must not block for any request it chooses.
using AnswersAtOnceFunc = std::function<bool(const Request&)>;

// Zero values mean the default.
struct Settings {
  http::Handler Handler;
  // From the connection's first byte of a request to the end of its headers. 0 = 5 s.
  std::chrono::nanoseconds ReadHeaderTimeout{};
  // From the first byte of a request to the end of its body. 0 = 15 s.
  std::chrono::nanoseconds ReadTimeout{};
  // From the end of the request's headers until the response is completely written; the
  // request's Context ends at the same moment. 0 = 30 s.
  std::chrono::nanoseconds WriteTimeout{};
  // How long a keep-alive connection may wait for its next request. 0 = 60 s.
  std::chrono::nanoseconds IdleTimeout{};
  // Request line and header fields together; beyond it the answer is 431. 0 = 1 MiB.
  std::size_t MaxHeaderBytes = 0;
  // The body limit when BodyLimit is not set; beyond it the answer is 413. 0 = 1 MiB.
  std::size_t MaxBodyBytes = 0;
  // Per-request body limit (replaces MaxBodyBytes when set).
  BodyLimitFunc BodyLimit;
  // Memory for the bodies read whole before their handler runs, all connections together.
  // A body counts from its head on (its declared length; for a chunked body, its body
  // limit) until its request is done. A request whose body would take the total beyond
  // this is answered 503 with Retry-After before any byte of its body is read, and its
  // connection is closed. Streamed bodies are not counted. 0 = 64 MiB; negative fails.
  std::int64_t BufferedBodyBudget = 0;
  // None: every body is read whole before the handler runs. A streamed body's handler runs
  // as soon as the head is read; the connection feeds the body to it with a bounded buffer
  // (a slow handler slows the client down), and when the handler returns without reading
  // it all, the rest is read and dropped (within the body limit and the read time-out)
  // and the connection is closed after the answer.
  StreamBodyFunc StreamBody;
  // None: every handler runs on a worker thread.
  AnswersAtOnceFunc AnswersAtOnce;
  // Runs on each I/O thread before it serves (the thread that calls Serve is one of them):
  // what the handlers AnswersAtOnce chooses need of the thread they run on.
  std::function<void()> IOThreadStart;
  // Threads reading and writing sockets. 0 = one per processor the process may run on (its
  // affinity mask, as taskset or a container sets it).
  int IOThreads = 0;
  // Threads running handlers; also the most requests handled at once besides those answered
  // at once. 0 = eight per such processor, at least 64 and at most 1024: they mostly wait
  // (for a lock, a password hash, the payment provider), not compute.
  int Workers = 0;
  // Every request's Context derives from this one: when it ends, all requests' end.
  base::Context BaseContext = base::Context::Background();
  // Where the server reports what no response can carry (a handler that threw, accept
  // failures); called from any thread. None: such reports are dropped.
  std::function<void(std::string_view)> ErrorLog;
};

class Server {
 public:
  // Applies the defaults; a negative duration or count, or a missing handler, fails.
  static Result<std::unique_ptr<Server>> New(Settings settings);
  // Closes the server (as Close) and waits for Serve to return.
  ~Server();  // NOLINT(bugprone-exception-escape): see its definition
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The settings in force, defaults applied.
  const Settings& Config() const;

  // Listens on TCP at "host:port" ("[::1]:0", "127.0.0.1:8080", ":8080"; port 0 picks a
  // free one).
  Result<void> Listen(std::string_view address);
  // The address actually listened on, "127.0.0.1:43117".
  std::string Addr() const;

  // Accepts and serves connections until Shutdown or Close; then returns ErrServerClosed
  // once every connection has ended and every handler has returned.
  Result<void> Serve();

  // Graceful stop: no new connections; idle connections closed at once; requests in
  // progress finish (their Contexts do not end for the stop) and their connections close
  // after the answer. When ctx ends first,
  // the remaining connections are closed and their requests' Contexts cancelled, and the
  // context's error is returned. Returns only after every handler has returned, so
  // nothing a handler uses may be freed before. Must not be called from a handler.
  Result<void> Shutdown(const base::Context& ctx);
  // Immediate stop: the listener and every connection closed, every request's Context
  // cancelled. Returns after every handler has returned. Must not be called from a
  // handler.
  Result<void> Close();

 private:
  explicit Server(std::unique_ptr<detail::ServerImpl> impl);
  std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace tavermoss::base::http

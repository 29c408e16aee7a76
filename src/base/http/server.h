// The HTTP/1.1 server: a listener, keep-alive connections read and written on a few I/O
// threads, and handlers run as plain blocking functions on a pool of worker threads, so a
// slow handler never holds up another connection (or, when they never block, on the I/O
// thread itself or on a page thread; see Placement).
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

// Runs where Settings::Place puts its request: on a handler thread (where it may block), on
// the connection's I/O thread or on a page thread (where it must not). The answer is
// buffered and sent when it returns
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

// Where the handler of a request without a body runs.
enum class Placement {
  // A handler thread: the handler may block (a lock, a password hash, a remote call).
  Worker,
  // The connection's I/O thread, sparing the hand-off to another thread and back: for an
  // answer held in memory, or one as quick to make (a single item read from a local store),
  // which takes microseconds up to a fraction of a millisecond. Anything longer holds up
  // every other connection of that thread.
  AtOnce,
  // A page thread (one per processor): for work that never blocks but may take
  // milliseconds, such as a list of many items read from a local store and rendered. The
  // I/O threads stay free to answer everything else meanwhile, and there are no more of
  // these threads than processors to keep busy.
  Page,
};
// Chooses, from the head alone and under the same rules as BodyLimitFunc, where the handler
// of a request without a body runs.
using PlaceFunc = std::function<Placement(const Request&)>;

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
  // A body counts for the bytes of it that have arrived, from its first byte until its
  // handler returns: a head that declares a body and sends none takes nothing. A request
  // whose declared body is larger than what is left now, or whose body outgrows what is
  // left while it arrives, is refused (see Refused) and its connection closed. Streamed
  // bodies are not counted. 0 = 64 MiB; negative fails.
  std::int64_t BufferedBodyBudget = 0;
  // Bodies of at most SmallBodyBytes (as declared; a chunked body until it grows past that)
  // count against this allowance instead, so that large bodies, however many, can never
  // crowd out the small ones: sign-in forms, approvals, saves, webhook events.
  // 0 = 64 MiB; negative fails.
  std::int64_t SmallBodyBudget = 0;
  // 0 = 64 KiB.
  std::size_t SmallBodyBytes = 0;
  // Answers a request refused for want of body memory: it gets the head alone, runs on the
  // I/O thread (it must not block), and the connection closes after its answer. None: the
  // server answers WriteBusy.
  http::Handler Refused;
  // None: every body is read whole before the handler runs. A streamed body's handler runs
  // as soon as the head is read; the connection feeds the body to it with a bounded buffer
  // (a slow handler slows the client down), and when the handler returns without reading
  // it all, the rest is read and dropped (within the body limit and the read time-out)
  // and the connection is closed after the answer.
  StreamBodyFunc StreamBody;
  // None: every handler runs on a worker thread.
  PlaceFunc Place;
  // Run on each I/O thread before it serves (the thread that calls Serve is one of them) and
  // on each page thread before it takes its first request: what the handlers placed there
  // need of the thread they run on.
  std::function<void()> IOThreadStart;
  std::function<void()> PageThreadStart;
  // Threads reading and writing sockets. 0 = one per processor the process may run on (its
  // affinity mask, as taskset or a container sets it).
  int IOThreads = 0;
  // Threads running handlers; also the most requests handled at once besides those answered
  // at once. 0 = eight per such processor, at least 64 and at most 1024: they mostly wait
  // (for a lock, a password hash, the payment provider), not compute.
  int Workers = 0;
  // Threads running the handlers placed on page threads. 0 = one per processor the process
  // may run on.
  int PageThreads = 0;
  // Every request's Context derives from this one: when it ends, all requests' end.
  base::Context BaseContext = base::Context::Background();
  // Where the server reports what no response can carry (a handler that threw, accept
  // failures); called from any thread. None: such reports are dropped.
  std::function<void(std::string_view)> ErrorLog;
};

// The answer to a request refused for want of memory: 503, never to be stored, with the
// second after which the client may try again; any body the client still sends is dropped.
void WriteBusy(ResponseWriter& w);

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

  // Graceful stop: the connections already waiting in the listen backlog are taken, then no
  // new ones; a connection waiting for its next request closes at once unless that
  // request's bytes have arrived, which are answered; requests in progress finish (their
  // Contexts do not end for the stop); every connection closes after its answer. When ctx
  // ends first,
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

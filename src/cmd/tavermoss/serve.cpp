#include "cmd/tavermoss/run.h"

#include "base/http/body_limit.h"
#include "base/http/server.h"
#include "internal/version/version.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tavermoss {
namespace {

// What the main thread waits for. Each slot holds at most one value and is filled once, so
// the serving and worker threads never block on it, even when nobody reads it any more.
class Events {
 public:
  void Stopped() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Served(base::Result<void> result) {
    std::lock_guard lock(mu_);
    served_.emplace(std::move(result));
    cv_.notify_all();
  }
  void WorkerFailed(base::Error err) {
    std::lock_guard lock(mu_);
    workerFailure_.emplace(std::move(err));
    cv_.notify_all();
  }

  enum class First { Signal, Worker, Server };
  First Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || workerFailure_ || served_; });
    if (stopped_) return First::Signal;
    if (workerFailure_) return First::Worker;
    return First::Server;
  }
  // The serving result, waiting for it.
  base::Result<void> TakeServed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return served_.has_value(); });
    return *served_;
  }
  base::Error WorkerFailure() {
    std::lock_guard lock(mu_);
    return *workerFailure_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::optional<base::Result<void>> served_;
  std::optional<base::Error> workerFailure_;
};

// The normal end of serving: the server was shut down or closed.
bool normalEnd(const base::Result<void>& served) { return served || served.error().Is(base::http::ErrServerClosed); }

// Everything serving starts, released in the order the process leaves it: the stop-signal
// context (which ends the worker's), the worker, then the listener with its connections
// (closing it ends every request's context that is still running).
class Running {
 public:
  explicit Running(std::unique_ptr<StopSignal> stop) : stop_(std::move(stop)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    stop_->Release();
    if (worker_.joinable()) worker_.join();
    if (server_) (void)server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  StopSignal& stop() { return *stop_; }
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  std::thread worker_;

 private:
  std::unique_ptr<StopSignal> stop_;
};

}  // namespace

base::Result<void> serveUntilStopped(Serving s) {
  // Declared first so that it outlives the threads Running joins.
  Events events;
  Running running(TM_TRY(s.stopSignals()));
  const base::Context& stopCtx = running.stop().Context();
  // The base of every request's context. It is not the stop-signal context: a graceful
  // stop lets the requests in flight finish their work (a request waiting for a database
  // connection or a hashing slot would otherwise fail at the signal), so a request ends
  // when its client goes away, at its own deadline, when the server is closed after the
  // shutdown's deadline, or after a worker failure.
  auto [requestsCtx, endRequests] = base::Context::Background().WithCancel();

  base::http::Settings settings;
  settings.Handler = s.handler;
  settings.Place = s.place;
  settings.IOThreadStart = s.readerThreadStart;
  settings.PageThreadStart = s.readerThreadStart;
  settings.Refused = s.refused;
  settings.ReadHeaderTimeout = kReadHeaderTimeout;
  settings.ReadTimeout = kReadTimeout;
  settings.WriteTimeout = kWriteTimeout;
  settings.IdleTimeout = kIdleTimeout;
  settings.MaxHeaderBytes = kMaxHeaderBytes;
  // The upload's handler reads its body as it arrives, so an upload is never held whole in
  // memory before the multipart reader sees it.
  const std::vector<base::http::BodyLimitRoute> bodyRoutes = {
      {.Method = "POST", .Path = std::string(kMediaUploadPath), .Limit = kMediaUploadServerBodyBytes, .Stream = true},
      {.Method = "POST", .Path = std::string(kWebhookPath), .Limit = kWebhookServerBodyBytes}};
  settings.BodyLimit = base::http::BodyLimits(kMaxBodyBytes, bodyRoutes);
  settings.StreamBody = base::http::StreamedBodies(bodyRoutes);
  settings.BaseContext = requestsCtx;
  settings.ErrorLog = [logger = s.logger](std::string_view text) { logger.Error("http server", {{"error", text}}); };
  running.server_ = TM_TRY(base::http::Server::New(std::move(settings)));
  if (auto listened = running.server_->Listen(s.listen); !listened) {
    return base::Wrap(listened.error(), fmt::format("listen {}", s.listen));
  }

  std::stop_callback onStop(stopCtx.StopToken(), [&events] { events.Stopped(); });

  base::http::Server* server = running.server_.get();
  running.serving_ = std::thread([server, &events, logger = s.logger] {
    logger.Info("server started", {{"listen", server->Addr()}, {"version", version::Release}});
    events.Served(server->Serve());
  });
  if (s.worker) {
    running.worker_ = std::thread([worker = s.worker, stopCtx, &events] {
      if (auto r = worker(stopCtx); !r) events.WorkerFailed(r.error());
    });
  }

  switch (events.Wait()) {
    case Events::First::Signal: {
      s.markNotReady();
      const base::Context shutdownCtx = base::Context::Background().WithTimeout(s.shutdownTimeout);
      if (auto shut = server->Shutdown(shutdownCtx); !shut) {
        (void)server->Close();
        return base::Wrap(shut.error(), "graceful shutdown");
      }
      const base::Result<void> served = events.TakeServed();
      if (!normalEnd(served)) return base::Wrap(served.error(), "serve after shutdown");
      s.logger.Info("server stopped");
      return base::Ok();
    }
    case Events::First::Worker: {
      const base::Error failure = base::Wrap(events.WorkerFailure(), "commerce reconciliation");
      s.markNotReady();
      // Every request's context ends now, before the server drains, and the signals go
      // back to their default action.
      endRequests.request_stop();
      running.stop().Release();
      const base::Context shutdownCtx = base::Context::Background().WithTimeout(s.shutdownTimeout);
      if (auto shut = server->Shutdown(shutdownCtx); !shut) {
        (void)server->Close();
        return base::Error::Join({failure, base::Wrap(shut.error(), "graceful shutdown")});
      }
      const base::Result<void> served = events.TakeServed();
      if (!normalEnd(served)) {
        return base::Error::Join({failure, base::Wrap(served.error(), "serve after worker failure")});
      }
      return failure;
    }
    case Events::First::Server: {
      const base::Result<void> served = events.TakeServed();
      if (!normalEnd(served)) return base::Wrap(served.error(), "serve");
      return base::Ok();
    }
  }
  return base::Ok();
}

}  // namespace tavermoss

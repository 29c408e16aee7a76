#include "cmd/tavermoss/run.h"

#include "internal/commerceworker/sqlite_store.h"
#include "internal/commerceworker/worker.h"
#include "internal/version/version.h"

#include <malloc.h>
#include <sqlite3.h>

#include <cstdio>

namespace tavermoss {
namespace {

// Closes the platform state when run leaves, whichever way; a failure to close is ignored
// because the process is ending and the result it reports is the one that matters.
class PlatformCloser {
 public:
  explicit PlatformCloser(std::unique_ptr<platform::State> state) : state_(std::move(state)) {}
  PlatformCloser(const PlatformCloser&) = delete;
  PlatformCloser& operator=(const PlatformCloser&) = delete;
  ~PlatformCloser() {
    if (state_) (void)state_->Close();
  }
  platform::State& get() { return *state_; }

 private:
  std::unique_ptr<platform::State> state_;
};

// Closes the request log when run leaves; its failure can only be logged by then.
class RequestLogCloser {
 public:
  RequestLogCloser(Handlers& handlers, const base::log::Logger& logger) : handlers_(handlers), logger_(logger) {}
  RequestLogCloser(const RequestLogCloser&) = delete;
  RequestLogCloser& operator=(const RequestLogCloser&) = delete;
  ~RequestLogCloser() {
    if (!handlers_.CloseRequestLog()) logger_.Error("request evidence close failed");
  }

 private:
  Handlers& handlers_;
  const base::log::Logger& logger_;
};

base::Result<void> runServer(std::span<const std::string> args, const Process& process) {
  const config::Config cfg = TM_TRY(config::Parse(args, process.getenv));

  // The version line needs a valid configuration but opens nothing: no log, no database.
  if (cfg.PrintVersion) {
    if (process.writeStdout) process.writeStdout(version::Line() + "\n");
    return base::Ok();
  }

  const base::log::Logger logger(process.logSink);
#ifdef TAVERMOSS_TEST_STRIPE_API
  if (!cfg.StripeTestAPIBase.empty()) {
    logger.Warn("payment gateway points at a Stripe stand-in", {{"api_base", cfg.StripeTestAPIBase}});
  }
#endif

  if (cfg.HomeOrganizationID.empty()) return base::NewError(std::string(kHomeOrganizationRequired));

  if (!process.openPlatform) return base::NewError("platform: no platform state is built into this executable");
  base::Result<std::unique_ptr<platform::State>> opened = [&] {
    // The deadline bounds the whole opening; cancelling as soon as the opener returns ends
    // anything it left waiting on the context.
    auto [cancellable, stop] = base::Context::Background().WithCancel();
    auto result = process.openPlatform(cancellable.WithTimeout(kPlatformOpenTimeout), cfg);
    stop.request_stop();
    return result;
  }();
  if (!opened) return opened.error();
  if (!*opened) return base::NewError("platform: opener returned no platform state");
  PlatformCloser platform(std::move(*opened));
  // A server will check passwords; the one derivation a sign-in of an unknown account
  // needs is made beside the start-up, not on that sign-in.
  if (platform.get().Auth) platform.get().Auth->PrepareDummyHash();

  Handlers handlers = TM_TRY(buildHandlersWithPlatform(logger, platform.get(), cfg));
  RequestLogCloser requestLog(handlers, logger);

  Worker worker;
  if (process.buildWorker && platform.get().Stripe && platform.get().CommerceStore) {
    worker = TM_TRY(process.buildWorker(platform.get(), logger));
  }

  web::Handler* handler = handlers.handler.get();
  return serveUntilStopped(Serving{
      .listen = cfg.Listen,
      .shutdownTimeout = cfg.ShutdownTimeout,
      .logger = logger,
      .handler = handlers.outermost,
      .place = handlers.place,
      .readerThreadStart = handlers.readerThreadStart,
      .refused = handlers.refused,
      .markNotReady = [handler] { handler->MarkNotReady(); },
      .stopSignals = process.stopSignals ? process.stopSignals : StopSignalSource(InterceptStopSignals),
      .worker = std::move(worker),
  });
}

}  // namespace

base::Result<Worker> buildReconciliationWorker(platform::State& state, const base::log::Logger& logger) {
  // The pieces live as long as the returned function, which the server keeps until it
  // has stopped the worker.
  struct Parts {
    commerceworker::SQLiteStore store;
    commerceworker::GatewayProvider provider;
    base::log::Logger logger;
    std::unique_ptr<commerceworker::Worker> worker;
  };
  auto parts = std::make_shared<Parts>(Parts{commerceworker::SQLiteStore(*state.CommerceStore),
                                             commerceworker::GatewayProvider(*state.Stripe), logger, nullptr});
  parts->worker = TM_TRY(commerceworker::Worker::New(&parts->store, &parts->provider, &parts->logger));
  return Worker([parts](const base::Context& ctx) { return parts->worker->Run(ctx); });
}

Process Process::Default() {
  Process p;
  p.getenv = config::ProcessEnv();
  p.writeStdout = [](std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
  };
  p.logSink = std::make_shared<base::log::StderrSink>();
  p.openPlatform = platform::Open;
  p.stopSignals = InterceptStopSignals;
  p.buildWorker = buildReconciliationWorker;
  return p;
}

std::vector<commerce::PolicySnapshot> configuredCommercePolicies(const config::Config& cfg) {
  const struct {
    std::string_view kind;
    const std::string& revision;
    const std::string& url;
  } kinds[] = {
      {"terms", cfg.TermsRevision, cfg.TermsURL},
      {"privacy", cfg.PrivacyRevision, cfg.PrivacyURL},
      {"refund", cfg.RefundRevision, cfg.RefundURL},
      {"shipping", cfg.ShippingRevision, cfg.ShippingURL},
      {"cancellation", cfg.CancellationRevision, cfg.CancellationURL},
      {"subscription", cfg.SubscriptionRevision, cfg.SubscriptionURL},
  };
  std::vector<commerce::PolicySnapshot> policies;
  for (const auto& k : kinds) {
    if (k.revision.empty()) continue;
    policies.push_back(commerce::PolicySnapshot{std::string(k.kind), k.revision, k.url});
  }
  return policies;
}

void tuneAllocator() {
  // By default glibc hands the free top of each thread's heap back to the kernel once it
  // passes 128 KiB, which a request's freed page and rows do on nearly every request; the
  // next request faults the memory in again, and every give-back flushes the address
  // translations of all processors. Kept up to 32 MiB per heap, what a busy thread freed is
  // reused instead; the process stays bounded by its peak use. Blocks up to 1 MiB (the
  // largest rendered body is half that) come from the heaps rather than their own mappings.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // SQLite's allocation statistics take one process-wide mutex around every block it
  // allocates or frees, for which the store's readers on all threads then queue; nothing
  // here reads them. Only possible before the first connection opens.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

base::Result<void> run(std::span<const std::string> args, const Process& process) {
  if (!args.empty() && args.front() == "admin") return runAdmin(args.subspan(1), process);
  return runServer(args, process);
}

}  // namespace tavermoss

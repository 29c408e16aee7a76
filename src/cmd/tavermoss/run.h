// The process: `tavermoss admin <sub-command> ...` runs an operator command, anything else
// runs the server. Everything the server steps reach outside the process (environment,
// standard output, the log's destination, the platform state, the stop signals and the
// background worker) comes in through Process, so tests can drive every stop path.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/log/log.h"
#include "internal/config/config.h"
#include "internal/platform/state.h"
#include "internal/web/handler.h"
#include "web/commerce/merchant.h"
#include "web/requestlog/requestlog.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss {

// How long the platform state may take to open at start-up.
inline constexpr std::chrono::seconds kPlatformOpenTimeout{20};
// How long the migrate command may work.
inline constexpr std::chrono::seconds kMigrateTimeout{120};

// The HTTP server's limits.
inline constexpr std::chrono::seconds kReadHeaderTimeout{5};
inline constexpr std::chrono::seconds kReadTimeout{15};
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
// Bodies: 1 MiB everywhere but the media upload, whose handler caps its body at 11 MiB and
// answers anything longer with its own page; the server admits a little more than that cap
// so the page can answer, and refuses far larger bodies itself, before reading them.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;
inline constexpr std::string_view kMediaUploadPath = "/admin/media/";
inline constexpr std::size_t kMediaUploadServerBodyBytes = std::size_t{12} << 20;
// Stripe's webhook takes up to 1 MiB and answers a longer body itself ("invalid webhook"),
// so the server admits a little more there.
inline constexpr std::string_view kWebhookPath = "/webhooks/stripe";
inline constexpr std::size_t kWebhookServerBodyBytes = (std::size_t{1} << 20) + (std::size_t{64} << 10);

// The request log file's permission bits.
inline constexpr unsigned kRequestLogMode = 0640;

inline constexpr std::string_view kHomeOrganizationRequired =
    "configuration requires TAVERMOSS_HOME_ORGANIZATION_ID; run the explicit migrate and bootstrap-owner commands "
    "first";

inline constexpr std::string_view kAdminUsage =
    "usage: tavermoss admin "
    "<migrate|init-secrets-key|bootstrap-owner|passkey-recover|issue-api-key|import-content|verify-content-cutover> "
    "[flags]";
inline constexpr std::string_view kInitSecretsKeyUsage =
    "usage: tavermoss admin init-secrets-key -output-file /private/path";
inline constexpr std::string_view kBootstrapOwnerUsage =
    "usage: tavermoss admin bootstrap-owner -email EMAIL -username USERNAME -display-name NAME -output-file "
    "/private/path [configuration flags]";
inline constexpr std::string_view kPasskeyRecoverUsage =
    "usage: tavermoss admin passkey-recover -identifier EMAIL_OR_USERNAME -reason REASON -output-file "
    "/private/path [configuration flags]";
inline constexpr std::string_view kIssueAPIKeyUsage =
    "usage: tavermoss admin issue-api-key -user USER -label LABEL -scopes SCOPES -output-file /private/new-file "
    "[-lifetime 1h] [configuration flags]";
inline constexpr std::string_view kImportContentUsage =
    "usage: tavermoss admin import-content -actor-user-id ID -home-organization ID [-only KEY] [-apply] "
    "[configuration flags]";
inline constexpr std::string_view kVerifyContentCutoverUsage =
    "usage: tavermoss admin verify-content-cutover -actor-user-id ID -home-organization ID [configuration flags]";

// Opens the platform state from the configuration; ctx ends at the start-up deadline. On
// failure it has already closed whatever it opened.
using PlatformOpener =
    std::function<base::Result<std::unique_ptr<platform::State>>(const base::Context& ctx, const config::Config& cfg)>;

// The stop-signal context: it ends when the process is asked to stop (SIGINT or SIGTERM),
// or when Release is called. Release also ends the interception of those signals, after
// which they act as they would without the server; it is called at the latest when the
// server leaves, and a second call does nothing.
class StopSignal {
 public:
  virtual ~StopSignal() = default;
  virtual const base::Context& Context() const = 0;
  virtual void Release() = 0;
};
using StopSignalSource = std::function<base::Result<std::unique_ptr<StopSignal>>()>;

// Intercepts SIGINT and SIGTERM for the calling thread and every thread started after it
// (the signals are blocked there and read by a watcher thread of its own). Must be called
// before the process starts any thread that lives on, or such a thread could still be hit
// by the signals' default action.
base::Result<std::unique_ptr<StopSignal>> InterceptStopSignals();

// A background worker: runs until ctx ends and then returns success; an error means it
// failed and the server must stop.
using Worker = std::function<base::Result<void>(const base::Context& ctx)>;
// Builds the worker over the opened state's gateway and commerce store; an empty Worker
// means there is none.
using WorkerBuilder = std::function<base::Result<Worker>(platform::State& state, const base::log::Logger& logger)>;

// The reconciliation worker over the state's commerce store and payment gateway (both must
// be present); the state must outlive it.
base::Result<Worker> buildReconciliationWorker(platform::State& state, const base::log::Logger& logger);

// Writes all of bytes to an open file, or fails.
using FileWriter = std::function<base::Result<void>(int fd, std::string_view bytes)>;

struct Process {
  // The process environment by default.
  config::Getenv getenv;
  // Standard output; what it cannot write is lost (the version line is best effort).
  std::function<void(std::string_view)> writeStdout;
  // Where the JSON log goes: standard error when null.
  std::shared_ptr<base::log::Sink> logSink;
  PlatformOpener openPlatform;
  StopSignalSource stopSignals;
  // Unset: there is no worker.
  WorkerBuilder buildWorker;
  // The process's effective user ID (the superuser is 0); geteuid when unset.
  std::function<unsigned()> effectiveUserID;
  // How the operator commands write the secret into their new private output files; the
  // write system call when unset. Tests make it fail after the secret was committed.
  FileWriter writeOutputFile;

  // The real process: its environment, standard output and standard error, platform::Open,
  // the process's signals, and the workers of this build.
  static Process Default();
};

// Sets the process's memory allocator for a server whose requests make and free blocks of
// a page's size many thousand times a second; called first thing by main.
void tuneAllocator();

// The whole command, given the arguments after the program name.
base::Result<void> run(std::span<const std::string> args, const Process& process);

// The operator commands, given the arguments after "admin".
base::Result<void> runAdmin(std::span<const std::string> args, const Process& process);

// The first owner, its home organization and a single-use enrollment link in a new private
// file (-output-file); refused once a home organization is configured.
base::Result<void> runBootstrapOwner(std::span<const std::string> args, const Process& process);
// For the superuser only: ends an account's sessions and writes a new single-use
// enrollment link into a new private file.
base::Result<void> runPasskeyRecover(std::span<const std::string> args, const Process& process);
// passkey-recover once the superuser check has passed.
base::Result<void> runPasskeyRecoverAuthorized(std::span<const std::string> args, const Process& process);

// For the superuser only: issues an editing key for an active account, limited to scopes
// the account itself holds in the home organization, and writes its token into a new
// private file (-output-file). A key whose token cannot be written out is revoked again.
base::Result<void> runIssueAPIKey(std::span<const std::string> args, const Process& process);
// issue-api-key once the superuser check has passed.
base::Result<void> runIssueAPIKeyAuthorized(std::span<const std::string> args, const Process& process);

// The compiled editorial imports checked against the content store, as a dry run or, with
// verify off and -apply, committed; in the name of an active home-organization member who
// may publish content. With verify on, every import must already be exactly in the store.
base::Result<void> runEditorialImport(std::span<const std::string> args, const Process& process, bool verify);
base::Result<void> runImportContent(std::span<const std::string> args, const Process& process);
base::Result<void> runVerifyContentCutover(std::span<const std::string> args, const Process& process);

// The policies a buyer accepts, for the merchant snapshot copied onto orders: each kind with
// a configured revision, in the order terms, privacy, refund, shipping, cancellation,
// subscription. The configuration guarantees each revision comes with its address.
std::vector<commerce::PolicySnapshot> configuredCommercePolicies(const config::Config& cfg);

// Counts the requests refused for want of body memory, to report them in a line at most
// once a second: a flood of them must not flood the log too.
class RefusalReport {
 public:
  // Counts one refusal at now; returns how many to report now (this one and those not yet
  // reported), or 0 when the last report is less than a second old.
  std::uint64_t Refused(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t since_ = 0;
};

// The handler and the middleware chain around it, outermost first: request metadata, the
// request log (only with a log path), the optional session, the handler.
struct Handlers {
  std::unique_ptr<web::Handler> handler;
  base::http::Handler outermost;
  // Where outermost's handlers run (see base::http::Settings::Place), and what the threads
  // that run them without blocking, the I/O and page threads, need (IOThreadStart and
  // PageThreadStart).
  base::http::PlaceFunc place;
  std::function<void()> readerThreadStart;
  // The answer to a request refused for want of body memory, through the request metadata
  // and the request log (see base::http::Settings::Refused).
  base::http::Handler refused;
  // The request log the chain writes to, or null.
  std::unique_ptr<requestlog::JSONL> requestLog;

  // Flushes and closes the request log; succeeds when there is none.
  base::Result<void> CloseRequestLog();
};

// Builds the chain over the opened state. Errors: the handler's own; "request metadata:
// <cause>"; "request log: <cause>". The state must outlive the chain.
base::Result<Handlers> buildHandlersWithPlatform(const base::log::Logger& logger, platform::State& state,
                                                 const config::Config& cfg);

// What serving needs once the handler chain exists.
struct Serving {
  std::string listen;
  std::chrono::nanoseconds shutdownTimeout{};
  base::log::Logger logger;
  base::http::Handler handler;
  base::http::PlaceFunc place;
  std::function<void()> readerThreadStart;
  base::http::Handler refused;
  // Turns the readiness probe to 503 for good.
  std::function<void()> markNotReady;
  StopSignalSource stopSignals;
  // Empty: no worker.
  Worker worker;
};

// Intercepts the stop signals, listens, serves and waits for the first of: a stop signal,
// a worker failure, the server stopping by itself; then stops as each case demands and
// releases, in order, the stop-signal context, the worker, and the listener. A stop signal
// does not end the requests in flight: they finish under their own contexts while the
// server drains, and only a drain that outlasts the shutdown time-out closes the server and
// ends them; a worker failure ends them at once. Logs
// "server started" (with "listen" and "version") and, after a clean stop, "server stopped".
// Errors: "listen <address>: <cause>", "graceful shutdown: <cause>", "serve after shutdown:
// <cause>", "serve: <cause>", and after a worker failure "commerce reconciliation: <cause>",
// alone or joined with "graceful shutdown: <cause>" or "serve after worker failure: <cause>".
base::Result<void> serveUntilStopped(Serving serving);

}  // namespace tavermoss

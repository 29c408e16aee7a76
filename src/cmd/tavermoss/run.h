// The process: `tavermoss admin <sub-command> ...` runs an operator command, anything else
// runs the server. Everything the server steps reach outside the process (environment,
// standard output, the log's destination, the platform state and the HTTP server) comes in
// through Process, so tests can drive every stop path with stubs.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "internal/config/config.h"
#include "web/commerce/merchant.h"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss {

// How long the platform state may take to open at start-up.
inline constexpr std::chrono::seconds kPlatformOpenTimeout{20};

inline constexpr std::string_view kHomeOrganizationRequired =
    "configuration requires TAVERMOSS_HOME_ORGANIZATION_ID; run the explicit migrate and bootstrap-owner commands "
    "first";

inline constexpr std::string_view kAdminUsage =
    "usage: tavermoss admin "
    "<migrate|init-secrets-key|bootstrap-owner|passkey-recover|issue-api-key|import-content|verify-content-cutover> "
    "[flags]";

// The opened platform state as the server start-up holds it: open from the moment the
// opener returns it until run leaves.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual base::Result<void> Close() = 0;
};

// Opens the platform state from the configuration; ctx ends at the start-up deadline. On
// failure it has already closed whatever it opened.
using PlatformOpener =
    std::function<base::Result<std::unique_ptr<Platform>>(const base::Context& ctx, const config::Config& cfg)>;

// Builds the handler chain on the opened platform, listens and serves until a stop signal,
// a worker failure or a server failure, and drains; its result is the result of run.
using Server = std::function<base::Result<void>(Platform& platform, const config::Config& cfg,
                                                const base::log::Logger& logger)>;

struct Process {
  // The process environment by default.
  config::Getenv getenv;
  // Standard output; what it cannot write is lost (the version line is best effort).
  std::function<void(std::string_view)> writeStdout;
  // Where the JSON log goes: standard error when null.
  std::shared_ptr<base::log::Sink> logSink;
  PlatformOpener openPlatform;
  Server serve;

  // The real process: its environment, standard output and standard error, and the
  // platform opener and server of this build.
  static Process Default();
};

// The whole command, given the arguments after the program name.
base::Result<void> run(std::span<const std::string> args, const Process& process);

// The operator commands, given the arguments after "admin".
base::Result<void> runAdmin(std::span<const std::string> args);

// The policies a buyer accepts, for the merchant snapshot copied onto orders: each kind with
// a configured revision, in the order terms, privacy, refund, shipping, cancellation,
// subscription. The configuration guarantees each revision comes with its address.
std::vector<commerce::PolicySnapshot> configuredCommercePolicies(const config::Config& cfg);

}  // namespace tavermoss

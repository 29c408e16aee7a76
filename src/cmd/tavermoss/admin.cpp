#include "cmd/tavermoss/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tavermoss {
namespace {

constexpr std::array<std::string_view, 7> kSubcommands = {
    "migrate", "init-secrets-key", "bootstrap-owner", "passkey-recover", "issue-api-key", "import-content",
    "verify-content-cutover",
};

}  // namespace

base::Result<void> runAdmin(std::span<const std::string> args) {
  if (args.empty() || std::find(kSubcommands.begin(), kSubcommands.end(), args.front()) == kSubcommands.end()) {
    return base::NewError(std::string(kAdminUsage));
  }
  // The sub-commands work on the stores, which this executable does not carry yet.
  return base::NewError(fmt::format("admin {}: not available in this build", args.front()));
}

}  // namespace tavermoss

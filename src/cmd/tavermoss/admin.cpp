#include "cmd/tavermoss/run.h"

#include "base/flags/flags.h"
#include "cmd/tavermoss/admin_support.h"
#include "internal/persistence/store.h"
#include "internal/secureconfig/secureconfig.h"
#include "web/authsqlite/store.h"
#include "web/commerce/sqlite/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tavermoss {
namespace {

constexpr std::array<std::string_view, 7> kSubcommands = {
    "migrate",       "init-secrets-key", "bootstrap-owner",        "passkey-recover",
    "issue-api-key", "import-content",   "verify-content-cutover",
};

// Migrates the three schemas and seeds the access policy, with the server's configuration
// (environment first, flags override). The versions printed are the ones this program
// migrates to, not read back from the file.
base::Result<void> runMigrate(std::span<const std::string> args, const Process& process) {
  const config::Config cfg = TM_TRY(config::Parse(args, process.getenv));
  const base::Context ctx = base::Context::Background().WithTimeout(kMigrateTimeout);
  TM_TRY(platform::Migrate(ctx, cfg));
  print(process,
        fmt::format("tavermoss schemas migrated: web={} app={} commerce={}\n", authsqlite::kCurrentSchemaVersion,
                    persistence::kSchemaVersion, commerce::sqlite::kSchemaVersion));
  return base::Ok();
}

// Creates the settings sealing key; reads neither the environment nor the configuration.
// The key goes only into the new file, never to an output stream.
base::Result<void> runInitSecretsKey(std::span<const std::string> args, const Process& process) {
  base::flags::FlagSet flags("tavermoss admin init-secrets-key");
  const std::string* output = flags.String("output-file", "", "new private file for the 256-bit settings sealing key");
  if (!flags.Parse(args) || !flags.Args().empty() || output->empty()) {
    return base::NewError(std::string(kInitSecretsKeyUsage));
  }
  if (auto made = secureconfig::GenerateFile(*output); !made) return base::Wrap(made.error(), "init-secrets-key");
  print(process, fmt::format("settings sealing key created; file={} bytes={}\n", *output, secureconfig::kKeySize));
  return base::Ok();
}

}  // namespace

base::Result<void> runAdmin(std::span<const std::string> args, const Process& process) {
  if (args.empty() || std::find(kSubcommands.begin(), kSubcommands.end(), args.front()) == kSubcommands.end()) {
    return base::NewError(std::string(kAdminUsage));
  }
  const std::string_view name = args.front();
  const auto rest = args.subspan(1);
  if (name == "migrate") return runMigrate(rest, process);
  if (name == "init-secrets-key") return runInitSecretsKey(rest, process);
  if (name == "bootstrap-owner") return runBootstrapOwner(rest, process);
  if (name == "passkey-recover") return runPasskeyRecover(rest, process);
  if (name == "issue-api-key") return runIssueAPIKey(rest, process);
  if (name == "import-content") return runImportContent(rest, process);
  return runVerifyContentCutover(rest, process);
}

}  // namespace tavermoss

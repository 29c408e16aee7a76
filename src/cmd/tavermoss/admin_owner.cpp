// The two operator commands that hand a person a single-use passkey enrollment link:
// bootstrap-owner (the first owner and the home organization) and passkey-recover (an
// existing account put back into passkey enrollment). The link never reaches the terminal:
// it goes into a new private file, created before anything is committed and removed again
// on every way out that does not end in success, so a failure never leaves a stale or
// half-written link behind.
#include "base/flags/flags.h"
#include "base/text/text.h"
#include "base/timefmt/timefmt.h"
#include "base/url/rules.h"
#include "cmd/tavermoss/admin_support.h"
#include "cmd/tavermoss/private_file.h"
#include "cmd/tavermoss/run.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <utility>

namespace tavermoss {
namespace {

// How long the work after the output file is reserved may take.
constexpr std::chrono::seconds kOwnerCommandTimeout{30};
constexpr std::string_view kEnrollPath = "/account/passkeys/enroll/#token=";

// The settings both commands share, their defaults from the environment's configuration.
struct LinkFlags {
  std::string database;
  std::string media;
  std::string publicOrigin;
  std::string output;
};

void defineLinkFlags(base::flags::FlagSet& flags, LinkFlags& f, const config::Config& cfg) {
  flags.StringVar(&f.database, "database", cfg.DatabasePath, "absolute persistent SQLite database path");
  flags.StringVar(&f.media, "media", cfg.MediaPath, "absolute persistent media directory");
  flags.StringVar(&f.publicOrigin, "public-origin", cfg.PublicOrigin, "exact public HTTPS origin");
  flags.StringVar(&f.output, "output-file", "", "new private file for the single-use enrollment link");
}

// What one command's link protocol says, word for word.
struct LinkTexts {
  std::string_view command;  // "bootstrap-owner" or "passkey-recover"
  std::string_view operation;
  std::string_view commit;  // "owner" or "recovery"
};

// The operation run inside the protocol: it commits and answers the enrollment token.
using LinkOperation = std::function<base::Result<std::string>(const base::Context& ctx, platform::State& state)>;

// Steps after the flags: the path and origin checks, the reserved private file, the
// platform state, the operation, and the link written, synced and closed. Returns the
// cleaned origin's link file path on success; on any failure the file is gone.
base::Result<void> runLinkProtocol(const LinkTexts& texts, const LinkFlags& f, config::Config cfg,
                                   const Process& process, const LinkOperation& operation) {
  for (const auto& [name, path] : std::array<std::pair<std::string_view, const std::string*>, 3>{
           {{"database", &f.database}, {"media", &f.media}, {"output", &f.output}}}) {
    if (!cleanAbsolute(*path)) {
      return base::NewError(fmt::format("{}: {} path must be clean and absolute", texts.command, name));
    }
  }
  auto origin = base::url::ExactHTTPSOrigin(f.publicOrigin);
  if (!origin) return base::NewError(fmt::format("{}: public origin must be an exact HTTPS origin", texts.command));

  PrivateFile file(process.writeOutputFile);
  if (auto r = file.Reserve(f.output); !r) {
    return base::Wrap(r.error(), fmt::format("{}: reserve output file", texts.command));
  }
  if (auto r = file.Protect(); !r) {
    return base::Wrap(r.error(), fmt::format("{}: protect output file", texts.command));
  }

  const base::Context ctx = base::Context::Background().WithTimeout(kOwnerCommandTimeout);
  cfg.DatabasePath = f.database;
  cfg.MediaPath = f.media;
  cfg.PublicOrigin = *origin;
  std::unique_ptr<platform::State> state = TM_TRY(process.openPlatform(ctx, cfg));
  const StateCloser closeState(*state);

  auto token = operation(ctx, *state);
  if (!token) {
    return base::Wrap(token.error(), fmt::format("{}: {}", texts.command, texts.operation));
  }
  const std::string link = *origin + std::string(kEnrollPath) + *token + "\n";
  const auto after = [&](std::string_view step, const base::Error& err) {
    return base::Wrap(err, fmt::format("{}: {} enrollment link after {} commit", texts.command, step, texts.commit));
  };
  if (auto r = file.Write(link); !r) return after("write", r.error());
  if (auto r = file.Sync(); !r) return after("sync", r.error());
  if (auto r = file.Close(); !r) return after("close", r.error());
  file.Keep();
  return base::Ok();
}

}  // namespace

base::Result<void> runBootstrapOwner(std::span<const std::string> args, const Process& process) {
  const config::Config cfg = TM_TRY(config::Parse({}, process.getenv));
  base::flags::FlagSet flags("tavermoss admin bootstrap-owner");
  LinkFlags f;
  defineLinkFlags(flags, f, cfg);
  std::string email, username, displayName, slug, name;
  flags.StringVar(&email, "email", "", "canonical owner email");
  flags.StringVar(&username, "username", "", "local owner username");
  flags.StringVar(&displayName, "display-name", "", "owner display name");
  flags.StringVar(&slug, "organization-slug", "ferrolin", "home organization slug");
  flags.StringVar(&name, "organization-name", "Ferrolin", "home organization name");
  if (!flags.Parse(args) || !flags.Args().empty()) return base::NewError(std::string(kBootstrapOwnerUsage));
  if (!cfg.HomeOrganizationID.empty()) {
    return base::NewError("bootstrap-owner: a home organization is already configured");
  }

  bootstrap::SetupResult created;
  TM_TRY(runLinkProtocol({.command = "bootstrap-owner", .operation = "create initial owner", .commit = "owner"}, f, cfg,
                         process, [&](const base::Context& ctx, platform::State& state) -> base::Result<std::string> {
                           if (!state.Bootstrap) return base::NewError("owner bootstrap is unavailable");
                           created = TM_TRY(state.Bootstrap->Start(ctx, bootstrap::Input{
                                                                            .Username = username,
                                                                            .Email = email,
                                                                            .DisplayName = displayName,
                                                                            .OrganizationSlug = slug,
                                                                            .OrganizationName = name,
                                                                        }));
                           return created.EnrollmentToken;
                         }));
  print(process, fmt::format("initial owner and organization created; organization_id={} user_id={} "
                             "enrollment_link_file={} expires_at={}\n",
                             created.Organization.ID, created.User.ID, f.output,
                             base::timefmt::FormatRFC3339(created.ExpiresAt)));
  return base::Ok();
}

base::Result<void> runPasskeyRecoverAuthorized(std::span<const std::string> args, const Process& process) {
  const config::Config cfg = TM_TRY(config::Parse({}, process.getenv));
  base::flags::FlagSet flags("tavermoss admin passkey-recover");
  LinkFlags f;
  defineLinkFlags(flags, f, cfg);
  std::string identifier, reason;
  flags.StringVar(&identifier, "identifier", "", "canonical email or username");
  flags.StringVar(&reason, "reason", "", "bounded operator-reviewed recovery reason");
  if (!flags.Parse(args) || !flags.Args().empty()) return base::NewError(std::string(kPasskeyRecoverUsage));

  std::string userID;
  TM_TRY(runLinkProtocol(
      {.command = "passkey-recover", .operation = "issue recovery enrollment", .commit = "recovery"}, f, cfg, process,
      [&](const base::Context& ctx, platform::State& state) -> base::Result<std::string> {
        if (!state.Passkeys) return base::NewError("passkey recovery is unavailable");
        authwebauthn::RecoveryEnrollment enrollment = TM_TRY(state.Passkeys->Recover(ctx, identifier, reason));
        userID = enrollment.User.ID;
        return enrollment.Token;
      }));
  print(process, fmt::format("passkey recovery enrollment created; user_id={} enrollment_link_file={} "
                             "expires_in=15m\n",
                             userID, f.output));
  return base::Ok();
}

base::Result<void> runPasskeyRecover(std::span<const std::string> args, const Process& process) {
  // Checked before anything else.
  if (!superuser(process)) return base::NewError("passkey-recover: must run locally as root");
  return runPasskeyRecoverAuthorized(args, process);
}

}  // namespace tavermoss

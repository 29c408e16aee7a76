// issue-api-key: the local superuser issues an editing key for an existing active account
// without the browser's passkey approval. The key carries only scopes that the account
// itself holds in the home organization, and its token goes only into a new private file.
// Every way out after that file is created and before the token is safely in it removes
// the file; a key whose token could not be written is revoked again at once, and the error
// names the key (never the token) and says whether that revocation succeeded.
#include "base/clock/clock.h"
#include "base/flags/flags.h"
#include "base/random/random.h"
#include "base/timefmt/timefmt.h"
#include "cmd/tavermoss/admin_support.h"
#include "cmd/tavermoss/private_file.h"
#include "cmd/tavermoss/run.h"
#include "internal/editingkeys/editingkeys.h"
#include "internal/persistence/store.h"
#include "web/auth/auth.h"
#include "web/authwebauthn/service.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace tavermoss {
namespace {

// How long the work after the flags may take.
constexpr std::chrono::seconds kIssueKeyTimeout{30};
constexpr std::chrono::minutes kMinKeyLifetime{1};
constexpr std::chrono::hours kMaxKeyLifetime{30 * 24};

constexpr std::string_view kUserRequired = "active home-organization user required";
constexpr std::string_view kAuthorityExceeded = "requested capability exceeds the user's authority";
constexpr std::string_view kPrivateDirectoryRequired = "key output requires an existing private non-symlink directory";
constexpr std::string_view kCreateFailed = "cannot create a new private key file";

std::vector<std::string> splitScopes(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const auto comma = text.find(',');
    parts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

// The directory that will hold the key: it must exist, be a directory itself (not a
// symbolic link to one) and grant nothing to group or others.
bool privateDirectory(const std::string& output) {
  const auto slash = output.rfind('/');
  const std::string dir = slash == 0 ? "/" : output.substr(0, slash);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
}

}  // namespace

base::Result<void> runIssueAPIKeyAuthorized(std::span<const std::string> args, const Process& process) {
  config::Config cfg = TM_TRY(config::Parse({}, process.getenv));
  base::flags::FlagSet flags("tavermoss admin issue-api-key");
  std::string database, media, home, who, label, scopes, output;
  std::chrono::nanoseconds lifetime{};
  flags.StringVar(&database, "database", cfg.DatabasePath, "persistent SQLite path");
  flags.StringVar(&media, "media", cfg.MediaPath, "media directory");
  flags.StringVar(&home, "home-organization", cfg.HomeOrganizationID, "configured home organization");
  flags.StringVar(&who, "user", "", "existing user's email or username");
  flags.StringVar(&label, "label", "", "purpose of the key");
  flags.StringVar(&scopes, "scopes", "", "comma-separated capabilities");
  flags.StringVar(&output, "output-file", "", "new private file; never stdout");
  flags.DurationVar(&lifetime, "lifetime", std::chrono::hours(1), "expiry from 1 minute to 30 days");
  if (!flags.Parse(args) || !flags.Args().empty() || who.empty() || label.empty() || !cleanAbsolute(output) ||
      lifetime < kMinKeyLifetime || lifetime > kMaxKeyLifetime) {
    return base::NewError(std::string(kIssueAPIKeyUsage));
  }
  // No trimming: a blank beside a comma makes that part unknown.
  const std::vector<std::string> requested = splitScopes(scopes);
  if (!persistence::ValidEditingScopes(requested)) return base::NewError("invalid API capabilities");

  const base::Context ctx = base::Context::Background().WithTimeout(kIssueKeyTimeout);
  cfg.DatabasePath = database;
  cfg.MediaPath = media;
  cfg.HomeOrganizationID = home;
  std::unique_ptr<platform::State> state = TM_TRY(process.openPlatform(ctx, cfg));
  const StateCloser closeState(*state);
  if (!state->Passkeys || !state->AppStore || !state->Access) {
    return base::NewError("issue-api-key: the platform state lacks its stores");
  }
  const std::string& organization = state->HomeOrganizationID;

  auto user = state->Passkeys->UserByIdentifier(ctx, who);
  if (!user && !user.error().Is(auth::ErrUserNotFound)) return user.error();
  // Only an active account whose registration is complete and that need not change its
  // password may hold a key.
  if (!user || !user->Active() || user->PasswordChangeRequired || organization.empty()) {
    return base::NewError(std::string(kUserRequired));
  }
  auto delegation =
      editingkeys::Delegate(ctx, *state->Access, {.OrganizationID = organization, .UserID = user->ID}, requested);
  if (!delegation) {
    if (delegation.error().Is(editingkeys::ErrForbidden)) return base::NewError(std::string(kAuthorityExceeded));
    return delegation.error();
  }

  if (!privateDirectory(output)) return base::NewError(std::string(kPrivateDirectoryRequired));
  PrivateFile file(process.writeOutputFile);
  if (auto r = file.Reserve(output); !r) return base::Error::WrapText(r.error(), std::string(kCreateFailed));
  if (auto r = file.Protect(); !r) return base::Error::WrapText(r.error(), std::string(kCreateFailed));

  // The account acts on its own key, also when the command takes it back.
  const editingkeys::Actor& owner = delegation->actor();
  const editingkeys::Issued issued = TM_TRY(editingkeys::Issue(
      ctx, *state->AppStore, *delegation,
      {.Label = label, .Lifetime = lifetime, .AuditSummary = "Scoped automation key issued by root-local operator"},
      base::SystemClock::Default(), base::SystemRandom::Default()));
  const std::string& keyID = issued.Key.ID;

  auto written = file.Write(issued.Token + "\n");
  if (written) written = file.Sync();
  if (!written) {
    // The key exists but nobody holds its token: take it back before reporting.
    auto revoked = editingkeys::Revoke(ctx, *state->AppStore, owner, keyID, "Key output failed",
                                       base::SystemClock::Default(), base::SystemRandom::Default());
    if (revoked) {
      return base::Error::WrapText(written.error(), fmt::format("key output failed ({}); issued key {} was revoked",
                                                                written.error().Message(), keyID));
    }
    return base::Error::WrapText(
        written.error(), fmt::format("key output failed ({}); issued key {} could not be revoked ({}): revoke it "
                                     "before retrying",
                                     written.error().Message(), keyID, revoked.error().Message()));
  }
  // The token is on disk and synced; a failing close changes nothing of that.
  (void)file.Close();
  file.Keep();
  print(process, fmt::format("API key issued: id={} expires={} file={}\n", keyID,
                             base::timefmt::FormatRFC3339(issued.Key.ExpiresAt), output));
  return base::Ok();
}

base::Result<void> runIssueAPIKey(std::span<const std::string> args, const Process& process) {
  // Checked before anything else, flags included.
  if (!superuser(process)) return base::NewError("issue-api-key requires the root-local operator");
  return runIssueAPIKeyAuthorized(args, process);
}

}  // namespace tavermoss

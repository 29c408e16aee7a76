// import-content and verify-content-cutover: the reviewed editorial imports compiled into
// this program, brought into the content store on behalf of a named staff member. Each
// import becomes one plan of stages (the first publication, then each reviewed upgrade)
// whose revisions and audit events are fully determined by the compiled entry and the
// actor, so applying it twice changes nothing and a store that drifted from it is refused.
// The actor is checked before anything is read from the compiled list or written.
#include "base/flags/flags.h"
#include "base/text/text.h"
#include "cmd/tavermoss/admin_support.h"
#include "cmd/tavermoss/run.h"
#include "internal/content/editorial.h"
#include "internal/editorial/editorial.h"
#include "internal/persistence/store.h"
#include "internal/policy/policy.h"
#include "web/authsqlite/organizations_repository.h"
#include "web/authsqlite/passkey_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace tavermoss {
namespace {

// How long the work after the flags may take.
constexpr std::chrono::seconds kImportTimeout{120};

// Builds one stage's revision from either the import's first publication or one of its upgrades.
// ContentID and Kind always come from the import entry, so every stage revises the same item. The
// actor is recorded as both author and publisher.
persistence::ContentRevision importRevision(const content::EditorialImport& entry, std::string_view slug,
                                            std::string_view title, std::string_view summary, std::string_view markdown,
                                            std::string_view metadata, const std::string& actor, base::Time created,
                                            base::Time published) {
  persistence::ContentRevision r;
  r.ContentID = entry.ContentID;
  r.Kind = entry.Kind;
  r.Slug = std::string(slug);
  r.Title = std::string(title);
  r.Summary = std::string(summary);
  r.Markdown = std::string(markdown);
  r.MetadataJSON = std::string(metadata);
  r.AuthorUserID = actor;
  r.PublisherUserID = actor;
  r.CreatedAt = created;
  r.PublishedAt = published;
  return r;
}

// The store's plan for one compiled import. The audit identifiers derive from the import
// and upgrade keys alone, so a stage carries the same ones in every deployment.
persistence::PublishedContentImport importPlan(const content::EditorialImport& entry, const std::string& organization,
                                               const std::string& actor) {
  // No editing key is named in these audits; they are attributed to the actor within the home
  // organization.
  const editorial::Actor by{.UserID = actor, .OrganizationID = organization, .EditingKeyID = {}};
  persistence::PublishedContentImport plan;
  // The first stage takes its text and both timestamps from the entry itself.
  plan.Revision = importRevision(entry, entry.Slug, entry.Title, entry.Summary, entry.Markdown, entry.MetadataJSON,
                                 actor, entry.CreatedAt, entry.PublishedAt);
  // Audit IDs are built from a fixed prefix plus the key, so an import keyed "guide" always yields
  // "audit_import_create_guide". This is what lets a second run find the events it would write
  // already present.
  plan.ReviseAudit =
      editorial::ContentAudit("audit_import_create_" + entry.Key, by, "content.import.create", entry.ContentID,
                              "Reviewed compiled content imported as a draft", entry.CreatedAt);
  plan.PublishAudit =
      editorial::ContentAudit("audit_import_publish_" + entry.Key, by, "content.import.publish", entry.ContentID,
                              "Reviewed compiled content import published", entry.PublishedAt);
  // Upgrades become stages in compiled order. Each has a revise and a publish audit keyed by the
  // upgrade's key and dated with that upgrade's own times. Publish IDs share one prefix with the
  // import's, so they stay distinct only through differing keys.
  for (const content::EditorialUpgrade& up : entry.Upgrades) {
    plan.Upgrades.push_back(persistence::PublishedContentUpgrade{
        .Revision = importRevision(entry, up.Slug, up.Title, up.Summary, up.Markdown, up.MetadataJSON, actor,
                                   up.CreatedAt, up.PublishedAt),
        .ReviseAudit =
            editorial::ContentAudit("audit_import_revise_" + up.Key, by, "content.import.revise", entry.ContentID,
                                    "Reviewed compiled content upgrade imported as a draft", up.CreatedAt),
        .PublishAudit =
            editorial::ContentAudit("audit_import_publish_" + up.Key, by, "content.import.publish", entry.ContentID,
                                    "Reviewed compiled content upgrade published", up.PublishedAt),
    });
  }
  return plan;
}

// The failure of one step, with the sub-command in front: "<command>: <what>: <cause>".
base::Error failed(std::string_view command, std::string_view what, const base::Error& cause) {
  // The cause stays wrapped, so a caller can still match its error code while the text names the
  // sub-command and the step.
  return base::Error::WrapText(cause, fmt::format("{}: {}: {}", command, what, cause.Message()));
}

// The actor must be an active account and an active member of the active, non-personal
// home organization who may publish content there.
base::Result<void> checkActor(std::string_view command, const base::Context& ctx, platform::State& state,
                              const std::string& actor, const std::string& organization) {
  // The checks run in order: account, organization, membership, then permission, and the first
  // failure is returned naming the step.
  authsqlite::PasskeyRepository users(*state.AuthStore);
  auto user = users.UserByID(ctx, actor);
  if (!user) return failed(command, "load actor", user.error());
  // An inactive account gets a plain error with no cause attached, since the lookup itself
  // succeeded.
  if (!user->Active()) return base::NewError(fmt::format("{}: actor must be an active local user", command));

  authsqlite::OrganizationsRepository organizations(*state.AuthStore);
  auto home = organizations.OrganizationByID(ctx, organization);
  if (!home) return failed(command, "load home organization", home.error());
  // An organization that is suspended or personal cannot be the home for imported content.
  if (home->Status != organizations::kStatusActive || home->Personal) {
    return base::NewError(fmt::format("{}: home organization must be active and non-personal", command));
  }
  auto memberships = organizations.MembershipsForUser(ctx, actor);
  if (!memberships) return failed(command, "load actor memberships", memberships.error());
  // Only an active membership in this exact organization counts; memberships elsewhere are
  // ignored.
  const bool member = std::any_of(memberships->begin(), memberships->end(), [&](const organizations::Membership& m) {
    return m.OrganizationID == organization && m.Status == organizations::kStatusActive;
  });
  if (!member) return base::NewError(fmt::format("{}: actor must be an active home-organization member", command));

  // The permission is asked at organization scope only; project, environment and service are left
  // empty.
  auto decision = state.Access->Authorize(
      ctx, actor, policy::kContentPublish,
      access::Scope{.OrganizationID = organization, .ProjectID = {}, .EnvironmentID = {}, .ServiceID = {}});
  // A failure to evaluate the policy is kept apart from a clear denial, which gets its own
  // message.
  if (!decision) return failed(command, "authorize actor", decision.error());
  if (!decision->Allowed) {
    return base::NewError(fmt::format("{}: actor must have home-organization content publication permission", command));
  }
  return base::Ok();
}

}  // namespace

// Verify mode forces a dry run, offers neither --only nor --apply, and requires every compiled
// import to be already in place.
base::Result<void> runEditorialImport(std::span<const std::string> args, const Process& process, bool verify) {
  const std::string_view command = verify ? "verify-content-cutover" : "import-content";
  // Configuration is read from the environment alone and only supplies flag defaults, so each flag
  // overrides its setting.
  config::Config cfg = TM_TRY(config::Parse({}, process.getenv));
  base::flags::FlagSet flags(fmt::format("tavermoss admin {}", command));
  std::string database, media, origin, home, actor, only;
  bool apply = false;
  flags.StringVar(&database, "database", cfg.DatabasePath, "absolute persistent SQLite database path");
  flags.StringVar(&media, "media", cfg.MediaPath, "absolute persistent media directory");
  flags.StringVar(&origin, "public-origin", cfg.PublicOrigin, "exact public HTTPS origin");
  flags.StringVar(&home, "home-organization", cfg.HomeOrganizationID, "configured Ferrolin home organization ID");
  flags.StringVar(&actor, "actor-user-id", "", "active home-organization operator applying the reviewed import");
  if (!verify) {
    flags.StringVar(&only, "only", "", "optional compiled import key");
    flags.BoolVar(&apply, "apply", false, "commit imports; omission performs a dry run");
  }
  // An actor and a home organization are required; the paths and origin may come from
  // configuration.
  if (!flags.Parse(args) || !flags.Args().empty() || actor.empty() || home.empty()) {
    return base::NewError(std::string(verify ? kVerifyContentCutoverUsage : kImportContentUsage));
  }

  const base::Context ctx = base::Context::Background().WithTimeout(kImportTimeout);
  // The flag values are written back so the platform opens against exactly what the operator
  // chose.
  cfg.DatabasePath = database;
  cfg.MediaPath = media;
  cfg.PublicOrigin = origin;
  cfg.HomeOrganizationID = home;
  auto opened = process.openPlatform(ctx, cfg);
  if (!opened) return failed(command, "open platform", opened.error());
  platform::State& state = **opened;
  // Closes the platform state on every return path after a successful open.
  const StateCloser closeState(state);
  if (!state.AuthStore || !state.AppStore || !state.Access) {
    return base::NewError(fmt::format("{}: the platform state lacks its stores", command));
  }

  // The actor is checked first, so a rejected actor causes no read of the compiled list and no
  // write.
  TM_TRY(checkActor(command, ctx, state, actor, home));

  // The compiled manifest is validated as a whole before any entry is imported.
  auto imports = content::EditorialImports();
  if (!imports) return failed(command, "validate compiled manifest", imports.error());
  // Nothing is committed unless --apply is given in import mode; verify never commits.
  const bool dryRun = verify || !apply;
  std::size_t handled = 0;
  for (const content::EditorialImport& entry : *imports) {
    // With --only set, every other entry is skipped and not counted.
    if (!only.empty() && entry.Key != only) continue;
    ++handled;
    // The store compares the plan with what it holds and reports an outcome; on a dry run that
    // outcome is what applying would do.
    auto outcome = state.AppStore->ImportPublishedContent(ctx, dryRun, importPlan(entry, home, actor));
    if (!outcome) return failed(command, entry.Key, outcome.error());
    if (verify) {
      // Verification stops at the first import that is not "unchanged", after printing those
      // already verified.
      if (outcome->Outcome != "unchanged") {
        return base::NewError(
            fmt::format("verify-content-cutover: {} is not ready: action={}", entry.Key, outcome->Outcome));
      }
      print(process, fmt::format("content cutover verified; key={} content_id={}\n", entry.Key, outcome->ContentID));
    } else {
      print(process, fmt::format("content import checked; key={} content_id={} action={} applied={}\n", entry.Key,
                                 outcome->ContentID, outcome->Outcome, apply));
    }
  }
  // No entry was handled; with --only set this means the key named no compiled import.
  if (handled == 0) {
    return base::NewError(fmt::format("{}: unknown compiled import key {}", command, base::text::Quote(only)));
  }
  // In verify mode nothing is skipped, so the record count is the full compiled list.
  if (verify) print(process, fmt::format("content cutover ready; records={}\n", imports->size()));
  return base::Ok();
}

base::Result<void> runImportContent(std::span<const std::string> args, const Process& process) {
  return runEditorialImport(args, process, false);
}

base::Result<void> runVerifyContentCutover(std::span<const std::string> args, const Process& process) {
  return runEditorialImport(args, process, true);
}

}  // namespace tavermoss

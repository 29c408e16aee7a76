/*
 * Migrates every schema in the shared database file and prepares the media directory, in a fixed
 * order: identity schema, seeding of the organization access policy, application schema, commerce
 * schema, then media. A failing step ends the run with its own error prefix and leaves earlier
 * steps' work in place. The stores opened along the way live in one struct whose destructor closes
 * them on every return path.
 */
#include "internal/platform/state.h"

#include "internal/policy/policy.h"

namespace tavermoss::platform {
namespace {

// Closes the stores Migrate opened, commerce first, when it ends; their close failures
// change nothing about the migration's result.
struct MigrationStores {
  std::unique_ptr<authsqlite::Store> identity;
  std::optional<persistence::Store> app;
  std::optional<commerce::sqlite::Store> commerce;

  // Closes in the reverse of opening order and discards each result, so a close failure can never
  // replace the migration's own outcome.
  ~MigrationStores() {
    if (commerce) (void)commerce->Close();
    if (app) (void)app->Close();
    if (identity) (void)identity->Close();
  }
};

}  // namespace

base::Result<void> Migrate(const base::Context& ctx, const config::Config& cfg) {
  MigrationStores stores;

  // Schema migration is done explicitly by the next call, not on open.
  auto identity = authsqlite::Store::OpenWithOptions(
      cfg.DatabasePath,
      authsqlite::Options{.MigrateOnOpen = false, .AccessManagePermission = std::string(policy::kSiteAccessManage)});
  if (!identity) return base::Wrap(identity.error(), "platform: identity store");
  stores.identity = std::move(*identity);
  if (auto done = stores.identity->Migrate(ctx); !done) {
    return base::Wrap(done.error(), "platform: migrate identity schema");
  }

  authsqlite::AccessRepository accessRepository(*stores.identity);
  auto accessService =
      TM_TRY(access::New(accessRepository, {.Policy = policy::Organization(), .OwnerRole = std::string(kOwnerRole)}));
  // Seeding runs only once the identity schema is migrated, since it goes through a repository on
  // the identity store.
  if (auto done = accessService->Seed(ctx); !done) {
    return base::Wrap(done.error(), "platform: seed organization access policy");
  }

  stores.app.emplace(TM_TRY(persistence::Open(cfg.DatabasePath)));
  if (auto done = stores.app->Migrate(ctx); !done) {
    return base::Wrap(done.error(), "platform: migrate application schema");
  }

  stores.commerce.emplace(TM_TRY(commerce::sqlite::Open(cfg.DatabasePath)));
  if (auto done = stores.commerce->Migrate(ctx); !done) {
    return base::Wrap(done.error(), "platform: migrate commerce schema");
  }

  // Opening the media store creates its directory when missing; the opened store itself is not
  // kept.
  if (auto done = medialocal::OpenWithOptions(cfg.MediaPath, &base::SystemClock::Default(),
                                              {.BeforeStep = {}, .Log = base::log::Logger()});
      !done) {
    return base::Wrap(done.error(), "platform: initialize media store");
  }
  return base::Ok();
}

}  // namespace tavermoss::platform

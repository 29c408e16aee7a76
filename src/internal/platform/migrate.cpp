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

  ~MigrationStores() {
    if (commerce) (void)commerce->Close();
    if (app) (void)app->Close();
    if (identity) (void)identity->Close();
  }
};

}  // namespace

base::Result<void> Migrate(const base::Context& ctx, const config::Config& cfg) {
  MigrationStores stores;

  auto identity = authsqlite::Store::OpenWithOptions(cfg.DatabasePath, authsqlite::Options{.MigrateOnOpen = false});
  if (!identity) return base::Wrap(identity.error(), "platform: identity store");
  stores.identity = std::move(*identity);
  TM_TRY_WRAP(stores.identity->Migrate(ctx), "platform: migrate identity schema");

  authsqlite::AccessRepository accessRepository(*stores.identity);
  auto accessService =
      TM_TRY(access::New(accessRepository, {.Policy = policy::Organization(), .OwnerRole = std::string(kOwnerRole)}));
  TM_TRY_WRAP(accessService->Seed(ctx), "platform: seed organization access policy");

  stores.app.emplace(TM_TRY(persistence::Open(cfg.DatabasePath)));
  TM_TRY_WRAP(stores.app->Migrate(ctx), "platform: migrate application schema");

  stores.commerce.emplace(TM_TRY(commerce::sqlite::Open(cfg.DatabasePath)));
  TM_TRY_WRAP(stores.commerce->Migrate(ctx), "platform: migrate commerce schema");

  TM_TRY_WRAP(medialocal::Open(cfg.MediaPath, &base::SystemClock::Default()), "platform: initialize media store");
  return base::Ok();
}

}  // namespace tavermoss::platform

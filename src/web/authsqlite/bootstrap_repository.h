// The operation of the identity store behind the operator's first-owner bootstrap: the
// owner's account, its one-time enrollment token, the organization, the membership, the
// owner binding and the three audit events, in one transaction.
#pragma once

#include "web/authsqlite/store.h"
#include "web/bootstrap/service.h"

namespace tavermoss::authsqlite {

class BootstrapRepository final : public bootstrap::Repository {
 public:
  explicit BootstrapRepository(Store& store) : store_(store) {}

  // The whole setup must be consistent ("authsqlite: invalid initial owner bootstrap"),
  // and the binding's role seeded ("authsqlite: initial owner role has not been seeded").
  // Nothing looks for an existing owner: a repeat fails only on the uniqueness of the user
  // name, e-mail address, identifiers and slug, with the database's error.
  base::Result<void> CreateInitialOwner(const base::Context& ctx, const bootstrap::Setup& setup) override;

 private:
  Store& store_;
};

}  // namespace tavermoss::authsqlite

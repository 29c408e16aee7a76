// Package-internal functions of the application store, shared by its operations and
// reached by its tests. Nothing outside this package includes this header.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

namespace tavermoss::persistence {

// The rebuild of the four content tables of stored versions 1 to 3, whose kind checks
// lack the policy kind; runs inside the migration's transaction.
base::Result<void> migrateContentPolicyV4(const base::Context& ctx, base::sqlite::Tx& tx);

}  // namespace tavermoss::persistence

// Helpers shared by this package's tests: a store on a temporary file, raw access to that
// file, and a text dump of a whole database to prove that a failed operation changed nothing
// (the last two are the stores' common ones).
#pragma once

#include "internal/persistence/store.h"

#include "base/sqlite/schema_testing.h"
#include "base/sqlite/sqlite.h"
#include "base/sqlite/test_support.h"
#include "base/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavermoss::persistence::testing {

inline const base::Context kCtx = base::Context::Background();

// A time with whole seconds, as columns keep them: 2026-03-01T12:00:00Z plus offset.
inline base::Time At(std::int64_t offsetSeconds = 0) {
  return *base::timefmt::FromUnixSeconds(1772366400 + offsetSeconds);
}

using base::sqlite::testing::Dump;
using base::sqlite::testing::ExecAll;
using base::sqlite::testing::RawConn;

// A directory of its own and a store opened on a file in it.
class StoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "app.db"; }

  // Opens (creating) the store, migrated to the current schema.
  Store OpenMigrated() {
    auto store = Open(Path());
    EXPECT_TRUE(store) << store.error().Message();
    auto migrated = store->Migrate(kCtx);
    EXPECT_TRUE(migrated) << migrated.error().Message();
    return std::move(*store);
  }

  base::sqlite::testing::TempDir dir_;
};

}  // namespace tavermoss::persistence::testing

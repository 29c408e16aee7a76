// Helpers for tests that open the platform state on a temporary database: a migrated file,
// rows the identity store has no operation for yet (organizations, users, memberships,
// bindings), and a sealing key.
#pragma once

#include "base/sqlite/pool.h"
#include "base/sqlite/sqlite.h"
#include "base/sqlite/test_support.h"
#include "internal/config/config.h"
#include "internal/platform/state.h"
#include "internal/secureconfig/secureconfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavermoss::platform::testing {

using base::sqlite::testing::TempDir;

inline constexpr std::string_view kHomeOrganization = "org_home_0001";
// 2024-01-01T00:00:00Z.
inline constexpr std::int64_t kSeedTime = 1704067200;

// Runs SQL on the database file through a connection of its own.
class Database {
 public:
  explicit Database(const std::string& path) {
    auto pool = base::sqlite::Pool::Open(path, base::sqlite::PoolOptions{.size = 1});
    EXPECT_TRUE(pool) << pool.error().Message();
    if (pool) pool_.emplace(std::move(*pool));
  }
  ~Database() {
    if (pool_) (void)pool_->Close();
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    if (!pool_) return;
    auto r = pool_->WithConn(ctx_, [&](base::sqlite::Conn& c) { return c.Exec(sql, args...); });
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  template <class... Ts, class... A>
  std::optional<base::sqlite::Row<Ts...>> one(std::string_view sql, const A&... args) {
    if (!pool_) return std::nullopt;
    auto r = pool_->WithConn(ctx_, [&](base::sqlite::Conn& c) { return c.template QueryRow<Ts...>(sql, args...); });
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? *r : std::nullopt;
  }

  void insertOrganization(std::string_view id, bool personal = false, std::string_view status = "active") {
    exec(
        "INSERT INTO qmv_organizations(id,slug,name,personal,status,revision,created_at,updated_at) "
        "VALUES(?,?,?,?,?,1,?,?)",
        id, std::string(id).append("-slug").substr(0, 60), "Organization " + std::string(id), personal, status,
        kSeedTime, kSeedTime);
  }

  void insertUser(std::string_view id, std::string_view status = "active") {
    exec(
        "INSERT INTO qmv_users(id,username,username_normalized,email,email_normalized,display_name,status,"
        "created_at,updated_at) VALUES(?,?,lower(?),?,lower(?),?,?,?,?)",
        id, id, id, std::string(id) + "@example.test", std::string(id) + "@example.test", "User " + std::string(id),
        status, kSeedTime, kSeedTime);
  }

  // An active member of the organization holding one direct role.
  void insertMember(std::string_view organizationID, std::string_view userID, std::string_view role) {
    exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,'active',?)",
         organizationID, userID, kSeedTime);
    exec(
        "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,granted_by_user_id,"
        "granted_at) VALUES(?,?,'user',?,?,?,?)",
        "binding-" + std::string(userID), organizationID, userID, role, userID, kSeedTime);
  }

 private:
  base::Context ctx_ = base::Context::Background();
  std::optional<base::sqlite::Pool> pool_;
};

// A configuration of the state's settings on files inside dir: payments disabled, no
// sealing key, the home organization kHomeOrganization.
inline config::Config TestConfig(const TempDir& dir) {
  config::Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.DatabasePath = dir / "tavermoss.db";
  cfg.MediaPath = dir / "media";
  cfg.PublicOrigin = "https://ferrolin.dev";
  cfg.HomeOrganizationID = std::string(kHomeOrganization);
  cfg.StripeMode = commerce::Mode::Disabled;
  cfg.AllowedHosts = {"ferrolin.dev", "localhost", "127.0.0.1", "::1"};
  cfg.StorefrontSlug = "store";
  cfg.MerchantLegalName = "Ferrolin Studio";
  cfg.TaxMode = "disabled";
  cfg.ShutdownTimeout = std::chrono::seconds(10);
  return cfg;
}

// Migrates the file of cfg and adds the active, non-personal home organization.
inline void MigrateWithHome(const config::Config& cfg) {
  auto migrated = Migrate(base::Context::Background(), cfg);
  ASSERT_TRUE(migrated) << migrated.error().Message();
  Database db(cfg.DatabasePath);
  db.insertOrganization(cfg.HomeOrganizationID);
}

// Open file descriptors of this process that name the database file or its journals.
inline int OpenDatabaseFiles(const std::string& dbPath) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(dbPath)) ++n;
  }
  return n;
}

// A new sealing-key file at path.
inline void WriteSealingKey(const std::string& path) {
  auto made = secureconfig::GenerateFile(path);
  ASSERT_TRUE(made) << made.error().Message();
}

}  // namespace tavermoss::platform::testing

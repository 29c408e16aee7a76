// Helpers for tests that run against a real identity store on a temporary file.
#pragma once

#include "base/encoding/encoding.h"
#include "base/sqlite/test_support.h"
#include "web/auth/auth.h"
#include "web/authsqlite/store.h"
#include "web/authwebauthn/authwebauthn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavermoss::authsqlite::testing {

using base::sqlite::testing::TempDir;

// 2024-01-01T00:00:00Z plus whole seconds: store times are whole seconds.
// The permission these tests' stores require of the actor of a role, membership or
// invitation change, under the name the home organization's policy gives it.
inline constexpr std::string_view kAccessManagePermission = "site.access.manage";

// How the tests open a store on their file: told that permission, migrated when asked.
inline Options TestOptions(bool migrate = false) {
  return Options{.MigrateOnOpen = migrate, .AccessManagePermission = std::string(kAccessManagePermission)};
}

inline base::Time At(std::int64_t secondsAfter = 0) {
  return base::Time(std::chrono::seconds(1704067200 + secondsAfter));
}

inline auth::Digest DigestOf(std::uint8_t fill) {
  auth::Digest d{};
  d.fill(fill);
  return d;
}

// An audit event about a user's own account, recorded by that user.
inline auth::AuditEvent UserAudit(std::string id, const std::string& user, std::string action, std::string summary,
                                  base::Time at) {
  return auth::AuditEvent{.ID = std::move(id),
                          .ActorUserID = user,
                          .Action = std::move(action),
                          .ResourceType = "user",
                          .ResourceID = user,
                          .RequestID = {},
                          .Summary = std::move(summary),
                          .CreatedAt = at};
}

// The audit event of a passkey enrolled while an account is recovered.
inline auth::AuditEvent RecoveryPasskeyAudit(const authwebauthn::Credential& c, base::Time at) {
  return auth::AuditEvent{.ID = "audit-passkey-1",
                          .ActorUserID = c.UserID,
                          .Action = "auth.recovery.passkey",
                          .ResourceType = "passkey",
                          .ResourceID = base::encoding::EncodeBase64RawURL(c.ID),
                          .RequestID = {},
                          .Summary = "passkey",
                          .CreatedAt = at};
}

// A user row as the test wants it; no operation of the auth repository creates users.
struct UserRow {
  std::string id = "user-0001";
  std::string username = "Alice.Example";
  std::string email = "alice@example.test";
  std::string displayName = "Alice";
  std::string status = "active";
  bool pending = false;
  std::optional<std::string> passwordHash{};  // a password credential when set
  std::int64_t created = 1704067200;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::OpenWithOptions(path_, TestOptions(true));
    ASSERT_TRUE(opened) << opened.error().Message();
    store_ = std::move(*opened);
  }

  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto r = store_->Pool().WithConn(ctx_, [&](base::sqlite::Conn& c) { return c.Exec(sql, args...); });
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  template <class T, class... A>
  std::optional<T> one(std::string_view sql, const A&... args) {
    auto r = store_->Pool().WithConn(ctx_, [&](base::sqlite::Conn& c) { return c.QueryRow<T>(sql, args...); });
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? *r : std::nullopt;
  }

  std::int64_t count(std::string_view sql) { return one<std::int64_t>(sql).value_or(-1); }

  void insertUser(const UserRow& u) {
    exec(
        "INSERT INTO qmv_users(id,username,username_normalized,email,email_normalized,display_name,status,"
        "registration_pending,created_at,updated_at) VALUES(?,?,lower(?),?,lower(?),?,?,?,?,?)",
        u.id, u.username, u.username, u.email, u.email, u.displayName, u.status, u.pending, u.created, u.created);
    if (u.passwordHash) {
      exec("INSERT INTO qmv_password_credentials(user_id,password_hash,changed_at) VALUES(?,?,?)", u.id,
           *u.passwordHash, u.created);
    }
  }

  TempDir dir_;
  std::string path_ = dir_ / "identity.db";
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<Store> store_;
};

}  // namespace tavermoss::authsqlite::testing

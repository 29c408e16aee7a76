/*
 * Tests AuthRepository against a real store prepared by testing::StoreTest, whose helpers insert
 * users, run raw SQL and count rows. At(n) is a time n seconds after a base that the store writes
 * as 1704067200, and DigestOf(fill) gives a distinct digest for each fill byte. Several tests
 * close the store first, so a correct answer can only come from the input checks. The rest trace
 * whole-second storage of times, the expired-session clean-up done by CreateSession and
 * PrincipalBySession, and the merge of roles and permissions.
 */
#include "web/authsqlite/auth_repository.h"

#include "web/authsqlite/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavermoss::authsqlite {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::DigestOf;
using testing::UserRow;

class AuthRepositoryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Built after StoreTest::SetUp so that store_ already exists.
    repo_ = std::make_unique<AuthRepository>(*store_);
  }

  // Builds a valid session: created at createdOffset, expiring lifetime seconds later, last seen
  // at creation; session(1, 0, 300) expires at At(300).
  auth::Session session(std::uint8_t fill, std::int64_t createdOffset = 0, std::int64_t lifetime = 3600,
                        std::string user = "user-0001") {
    return auth::Session{DigestOf(fill), std::move(user), At(createdOffset), At(createdOffset + lifetime),
                         At(createdOffset)};
  }

  // Closing the pool makes any statement fail, so an answer given after it was given
  // without touching the database.
  void closeStore() { ASSERT_TRUE(store_->Close()); }

  std::unique_ptr<AuthRepository> repo_;
};

TEST_F(AuthRepositoryTest, CredentialByIdentifierMatchesNormalizedNameOrEmail) {
  insertUser({.passwordHash = "hash-of-alice"});
  // Mixed case and surrounding whitespace, a trailing newline included, still match because the
  // repository trims and normalizes before querying.
  for (std::string_view identifier :
       {"alice@example.test", "  ALICE@Example.Test \n", "alice.example", "ALICE.EXAMPLE"}) {
    auto found = repo_->CredentialByIdentifier(ctx_, identifier);
    ASSERT_TRUE(found) << identifier << ": " << found.error().Message();
    EXPECT_EQ(found->User.ID, "user-0001");
    EXPECT_EQ(found->User.Username, "Alice.Example");
    EXPECT_EQ(found->PasswordHash, "hash-of-alice");
    EXPECT_EQ(found->User.CreatedAt, At());
  }
}

TEST_F(AuthRepositoryTest, CredentialByIdentifierNotFoundCases) {
  insertUser({.passwordHash = "hash-of-alice"});
  // The second user has no password hash, so neither its name nor its address is found; "alice" is
  // only a prefix of the first user's name.
  insertUser({.id = "user-0002", .username = "passkey-only", .email = "p@example.test"});
  for (std::string_view identifier : {"nobody", "passkey-only", "p@example.test", "alice"}) {
    auto found = repo_->CredentialByIdentifier(ctx_, identifier);
    ASSERT_FALSE(found) << identifier;
    EXPECT_TRUE(found.error().Is(auth::ErrUserNotFound)) << identifier;
  }
}

TEST_F(AuthRepositoryTest, CredentialByIdentifierRefusesMalformedInputWithoutQuery) {
  closeStore();
  // Trimming leaves 321 bytes, one over the limit, so this case is refused for its length and not
  // for its spaces.
  const std::string tooLong = "  " + std::string(321, 'a') + "  ";
  for (const std::string& identifier :
       {std::string(""), std::string(" \t "), tooLong, std::string("ali\nce"), std::string("ali\xC3")}) {
    auto found = repo_->CredentialByIdentifier(ctx_, identifier);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().Is(auth::ErrUserNotFound)) << found.error().Message();
  }
}

TEST_F(AuthRepositoryTest, PendingRegistrantIsReturnedAsStored) {
  insertUser({.status = "suspended", .pending = true, .passwordHash = "h"});
  auto found = repo_->CredentialByIdentifier(ctx_, "alice.example");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->User.RegistrationPending);
  EXPECT_EQ(found->User.Status, "suspended");
  EXPECT_FALSE(found->User.Active());
}

TEST_F(AuthRepositoryTest, UpdateLastLoginSetsBothTimes) {
  insertUser({});
  ASSERT_TRUE(repo_->UpdateLastLogin(ctx_, "user-0001", At(90) + 400ms));
  // The 400ms fraction is dropped, leaving At(90) as 1704067290.
  EXPECT_EQ(count("SELECT last_login_at FROM qmv_users"), 1704067290);
  EXPECT_EQ(count("SELECT updated_at FROM qmv_users"), 1704067290);
  // No user has this ID, yet the update succeeds.
  EXPECT_TRUE(repo_->UpdateLastLogin(ctx_, "user-9999", At(90)));

  // "short" fails the ID check and a default Time counts as unset; both give the same message.
  for (auto [id, at] : {std::pair{"short", At()}, std::pair{"user-0001", base::Time{}}}) {
    auto r = repo_->UpdateLastLogin(ctx_, id, at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authsqlite: invalid login update");
  }
}

TEST_F(AuthRepositoryTest, CreateSessionRefusesInconsistentSessions) {
  insertUser({});
  closeStore();
  auto base = session(1);
  std::vector<auth::Session> bad;
  // Each entry is the valid session with exactly one field broken.
  bad.push_back(base), bad.back().Digest = auth::Digest{};
  bad.push_back(base), bad.back().UserID = "user";
  bad.push_back(base), bad.back().CreatedAt = {};
  // An expiry equal to creation is refused; it must be strictly later.
  bad.push_back(base), bad.back().ExpiresAt = base.CreatedAt;
  // One nanosecond outside either bound is enough, since the comparison runs before truncation.
  bad.push_back(base), bad.back().LastSeenAt = base.CreatedAt - 1ns;
  bad.push_back(base), bad.back().LastSeenAt = base.ExpiresAt + 1ns;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    auto r = repo_->CreateSession(ctx_, bad[i]);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().Message(), "authsqlite: invalid session") << i;
  }
}

TEST_F(AuthRepositoryTest, CreateSessionComparesTimesAtFullPrecision) {
  insertUser({});
  // One second in storage, but the expiry is after the creation.
  const base::Time created = At() + 1ms;
  // Both times fall in the same stored second, so the row keeps expires_at equal to created_at;
  // only the full-precision check sees them apart.
  EXPECT_TRUE(repo_->CreateSession(ctx_, auth::Session{DigestOf(1), "user-0001", created, At() + 999ms, created}));
}

TEST_F(AuthRepositoryTest, CreateSessionReturnsConstraintErrorsUnchanged) {
  insertUser({});
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(1)));
  // Reusing digest 1 hits the primary key, and the SQLite error comes back as is.
  auto dup = repo_->CreateSession(ctx_, session(1));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::sqlite::HasCode(dup.error(), base::sqlite::kConstraintPrimaryKey)) << dup.error().Message();

  // The failed insert takes the clean-up of the user's expired sessions back with it.
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(3, 0, 60)));
  // Created at +120, this would first delete session 3 (60 <= 120), then fail on digest 1; the
  // rollback keeps session 3, so two rows remain.
  auto dupLater = repo_->CreateSession(ctx_, session(1, 120));
  ASSERT_FALSE(dupLater);
  EXPECT_TRUE(base::sqlite::HasCode(dupLater.error(), base::sqlite::kConstraintPrimaryKey));
  EXPECT_EQ(count("SELECT count(*) FROM qmv_auth_sessions"), 2);

  // No such user exists, so the insert fails on the foreign key.
  auto orphan = repo_->CreateSession(ctx_, session(2, 0, 3600, "user-9999"));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(base::sqlite::HasCode(orphan.error(), base::sqlite::kConstraintForeignKey)) << orphan.error().Message();
}

TEST_F(AuthRepositoryTest, CreateSessionRemovesOnlyTheUsersExpiredSessions) {
  insertUser({});
  insertUser({.id = "user-0002", .username = "bob", .email = "bob@example.test"});
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(1, 0, 300)));               // expires at +300
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(2, 0, 600)));               // expires at +600
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(3, 0, 300, "user-0002")));  // another user's
  // Created at +300, this removes user-0001's sessions expiring at or before +300, which is
  // session 1 only; session 2 and user-0002's session 3 stay.
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(4, 300, 600)));             // created at +300
  auto left = [&] {
    auto r = store_->Pool().WithConn(ctx_, [](base::sqlite::Conn& c) {
      // unicode() of the stored hash gives back each digest's fill byte, so the list names the
      // sessions left.
      return c.Query<std::int64_t>("SELECT unicode(token_hash) FROM qmv_auth_sessions ORDER BY 1");
    });
    // A failed query yields an empty list, which then fails the comparison.
    return r ? *r : std::vector<std::int64_t>{};
  };
  EXPECT_EQ(left(), (std::vector<std::int64_t>{2, 3, 4}));
}

TEST_F(AuthRepositoryTest, SessionIsFoundUntilItsExpirySecond) {
  insertUser({});
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(1, 0, 300)));
  // 299.999 seconds truncates to 299, still before the expiry second 300.
  auto before = repo_->PrincipalBySession(ctx_, DigestOf(1), At(299) + 999ms);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->Principal.User.ID, "user-0001");
  EXPECT_EQ(before->Session.UserID, "user-0001");
  EXPECT_EQ(before->Session.Digest, DigestOf(1));
  EXPECT_EQ(before->Session.CreatedAt, At(0));
  EXPECT_EQ(before->Session.ExpiresAt, At(300));
  EXPECT_EQ(before->Session.LastSeenAt, At(0));

  // Exactly at the expiry second the session counts as expired.
  auto at = repo_->PrincipalBySession(ctx_, DigestOf(1), At(300));
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().Is(auth::ErrSessionNotFound));
  // The expired row met by the lookup is gone.
  EXPECT_EQ(count("SELECT count(*) FROM qmv_auth_sessions"), 0);
}

TEST_F(AuthRepositoryTest, SessionTimesLoseTheirFractionInStorage) {
  insertUser({});
  const base::Time created = At(10) + 750ms;
  // The 750ms fraction is dropped at both ends: stored as At(10) and At(3610).
  ASSERT_TRUE(repo_->CreateSession(ctx_, auth::Session{DigestOf(1), "user-0001", created, created + 1h, created}));
  auto found = repo_->PrincipalBySession(ctx_, DigestOf(1), At(11));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Session.CreatedAt, At(10));
  EXPECT_EQ(found->Session.ExpiresAt, At(3610));
}

TEST_F(AuthRepositoryTest, LookupIgnoresStatusAndWrongDigests) {
  // Lookup returns a disabled user's session; judging the status is left to the caller.
  insertUser({.status = "disabled"});
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(1)));
  auto found = repo_->PrincipalBySession(ctx_, DigestOf(1), At(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Principal.User.Status, "disabled");

  auto other = repo_->PrincipalBySession(ctx_, DigestOf(2), At(1));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(auth::ErrSessionNotFound));
}

TEST_F(AuthRepositoryTest, LookupRefusesZeroDigestAndUnsetTimeWithoutQuery) {
  closeStore();
  // A zero digest and an unset time are each refused with ErrSessionNotFound, while the store is
  // closed.
  for (auto [digest, now] : {std::pair{auth::Digest{}, At()}, std::pair{DigestOf(1), base::Time{}}}) {
    auto r = repo_->PrincipalBySession(ctx_, digest, now);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(auth::ErrSessionNotFound)) << r.error().Message();
  }
}

TEST_F(AuthRepositoryTest, LegacyRolesAndPermissions) {
  insertUser({});
  insertUser({.id = "user-0002", .username = "bob", .email = "bob@example.test"});
  // 'empty' gets no permissions; 'other' is later granted only to user-0002.
  exec("INSERT INTO qmv_roles VALUES('editor',''),('viewer',''),('empty',''),('other','')");
  exec("INSERT INTO qmv_permissions VALUES('read',''),('write','')");
  exec(
      "INSERT INTO qmv_role_permissions VALUES('editor','read'),('editor','write'),('viewer','read'),"
      "('other','write')");
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(1)));
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(2, 0, 3600, "user-0002")));

  // No user roles exist yet, so both lists are empty.
  auto plain = repo_->PrincipalBySession(ctx_, DigestOf(1), At(1));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Principal.Roles.empty());
  EXPECT_TRUE(plain->Principal.Permissions.empty());

  exec(
      "INSERT INTO qmv_user_roles VALUES('user-0001','viewer',1),('user-0001','editor',1),"
      "('user-0001','empty',1),('user-0002','other',1)");
  auto roles = repo_->PrincipalBySession(ctx_, DigestOf(1), At(1));
  ASSERT_TRUE(roles);
  // Sorted, and 'empty' is listed although it grants nothing; user-0002's 'other' does not leak
  // in.
  EXPECT_EQ(roles->Principal.Roles, (std::vector<std::string>{"editor", "empty", "viewer"}));
  // read comes from both editor and viewer and is kept once; write comes from editor.
  EXPECT_EQ(roles->Principal.Permissions, (std::set<std::string>{"read", "write"}));
}

TEST_F(AuthRepositoryTest, TouchAndDeleteSession) {
  insertUser({});
  ASSERT_TRUE(repo_->CreateSession(ctx_, session(1)));
  // At(7200) lies past the one-hour expiry, yet last_seen_at is still written.
  ASSERT_TRUE(repo_->TouchSession(ctx_, DigestOf(1), At(7200)));  // the expiry is not checked
  EXPECT_EQ(count("SELECT last_seen_at FROM qmv_auth_sessions"), 1704067200 + 7200);
  // An unknown digest touches and deletes nothing, and both calls succeed, so one row remains.
  EXPECT_TRUE(repo_->TouchSession(ctx_, DigestOf(9), At(1)));
  EXPECT_TRUE(repo_->DeleteSession(ctx_, DigestOf(9)));
  EXPECT_EQ(count("SELECT count(*) FROM qmv_auth_sessions"), 1);
  ASSERT_TRUE(repo_->DeleteSession(ctx_, DigestOf(1)));
  EXPECT_EQ(count("SELECT count(*) FROM qmv_auth_sessions"), 0);
}

TEST_F(AuthRepositoryTest, ConcurrentTouchAndDeleteBothSucceed) {
  insertUser({});
  for (std::uint8_t fill = 1; fill <= 20; ++fill) {
    ASSERT_TRUE(repo_->CreateSession(ctx_, session(fill)));
  }
  std::atomic<int> failures{0};
  std::thread toucher([&] {
    for (std::uint8_t fill = 1; fill <= 20; ++fill) {
      // A touch may reach a row the other thread has already deleted; that updates nothing and
      // still succeeds.
      if (!repo_->TouchSession(ctx_, DigestOf(fill), At(60))) ++failures;
    }
  });
  std::thread deleter([&] {
    for (std::uint8_t fill = 1; fill <= 20; ++fill) {
      if (!repo_->DeleteSession(ctx_, DigestOf(fill))) ++failures;
    }
  });
  toucher.join();
  deleter.join();
  // Neither thread saw an error, such as a busy database, and every row ends up deleted.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM qmv_auth_sessions"), 0);
}

TEST_F(AuthRepositoryTest, TouchAndDeleteRefuseMalformedInputWithoutQuery) {
  closeStore();
  auto zeroTouch = repo_->TouchSession(ctx_, auth::Digest{}, At());
  ASSERT_FALSE(zeroTouch);
  EXPECT_EQ(zeroTouch.error().Message(), "authsqlite: invalid session touch");
  auto unsetTouch = repo_->TouchSession(ctx_, DigestOf(1), base::Time{});
  ASSERT_FALSE(unsetTouch);
  EXPECT_EQ(unsetTouch.error().Message(), "authsqlite: invalid session touch");
  // Delete checks only the digest, so this is its one malformed case.
  auto zeroDelete = repo_->DeleteSession(ctx_, auth::Digest{});
  ASSERT_FALSE(zeroDelete);
  EXPECT_EQ(zeroDelete.error().Message(), "authsqlite: invalid session digest");
}

}  // namespace
}  // namespace tavermoss::authsqlite

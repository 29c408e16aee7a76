/*
 * Exercises RecoveryRepository's self-service recovery on a seeded store: two users with recovery
 * codes and one session for the first. Helpers build a valid grant, audit event and completion,
 * and each test then varies them. The tests check both the returned error and the table counts
 * afterwards, which shows that a refused call changed nothing. consume feeds
 * ConsumeRecoveryCodeAndCreateGrant a fresh audit ID on every call.
 */
#include "web/authsqlite/recovery_repository.h"

#include "base/encoding/encoding.h"
#include "web/authsqlite/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tavermoss::authsqlite {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::DigestOf;
using ::testing::HasSubstr;

const std::string kUser = "member-00001";
const std::string kOther = "member-00002";

class RecoveryStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed base setup leaves no store to seed, so seeding stops there.
    if (HasFatalFailure()) return;
    for (const std::string& id : {kUser, kOther}) {
      testing::UserRow row;
      row.id = id;
      row.username = "name-" + id;
      row.email = id + "@example.test";
      row.passwordHash = "$argon2id$old";
      insertUser(row);
    }
    // Codes 0x11..0x15 belong to kUser, 0x21 to kOther.
    for (std::uint8_t d = 0x11; d <= 0x15; ++d) addCode(kUser, d);
    addCode(kOther, 0x21);
    // This is one live session for kUser, which a successful spend must delete.
    exec(
        "INSERT INTO qmv_auth_sessions(token_hash,user_id,created_at,expires_at,last_seen_at) "
        "VALUES(?,?,0,9999999999,0)",
        DigestOf(0x51), kUser);
    repo_ = std::make_unique<RecoveryRepository>(*store_);
  }

  void addCode(const std::string& user, std::uint8_t digest) {
    exec("INSERT INTO qmv_recovery_codes(user_id,code_hash,created_at) VALUES(?,?,0)", user, DigestOf(digest));
  }

  // The defaults make a valid grant for kUser that is created at At(0) and lives 10 minutes; tests
  // pass other digests so that successive grants differ.
  static authrecovery::Grant grant(std::uint8_t digest = 0xA1, std::int64_t at = 0,
                                   std::chrono::nanoseconds lifetime = 10min, const std::string& user = kUser) {
    return authrecovery::Grant{
        .Digest = DigestOf(digest), .UserID = user, .CreatedAt = At(at), .ExpiresAt = At(at) + lifetime};
  }

  static auth::AuditEvent beginEvent(const std::string& id = "audit-begin-1", const std::string& user = kUser) {
    return testing::UserAudit(id, user, "auth.recovery.begin", "begun", At(0));
  }

  base::Result<void> consume(std::uint8_t code, const authrecovery::Grant& g, const std::string& user = kUser) {
    // The counter is static, so each call in the run gets a new audit ID and never repeats one
    // used earlier.
    static int n = 0;
    return repo_->ConsumeRecoveryCodeAndCreateGrant(ctx_, user, DigestOf(code), g,
                                                    beginEvent("audit-begin-" + std::to_string(++n), user));
  }

  // Builds a valid completion for the default grant: a 32-byte credential ID, JSON data, ten new
  // code digests and matching audit events. All of them are timed At(at), which defaults to 60
  // seconds after the grant's creation.
  static authrecovery::PasskeyCompletion completion(std::uint8_t grantDigest = 0xA1, std::int64_t at = 60,
                                                    const std::string& user = kUser) {
    authrecovery::PasskeyCompletion c;
    c.GrantDigest = DigestOf(grantDigest);
    c.Credential = authwebauthn::Credential{.ID = std::string(32, '\x09'),
                                            .UserID = user,
                                            .Label = "Replacement",
                                            .Data = R"({"k":2})",
                                            .CreatedAt = At(at),
                                            .LastUsedAt = {}};
    for (std::uint8_t d = 0x61; d < 0x61 + 10; ++d) c.RecoveryDigests.push_back(DigestOf(d));
    c.PasskeyAudit = testing::RecoveryPasskeyAudit(c.Credential, At(at));
    c.RecoveryAudit = testing::UserAudit("audit-complete-1", user, "auth.recovery.complete", "complete", At(at));
    c.CompletedAt = At(at);
    return c;
  }

  // Key i gets a 20-byte ID made of one repeated letter starting at 'A', so the first key's ID
  // equals std::string(20, 'A'), which duplicateID reuses below.
  void addPasskeys(const std::string& user, int n) {
    for (int i = 0; i < n; ++i) {
      exec(
          "INSERT INTO qmv_passkey_credentials(credential_id,user_id,label,credential_json,created_at) "
          "VALUES(?,?,'Key','{}',0)",
          base::sqlite::Blob(std::string(20, static_cast<char>('A' + i))), user);
    }
  }

  std::int64_t unusedCodes(const std::string& user = kUser) {
    return count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE used_at IS NULL AND user_id='" + user + "'");
  }

  std::unique_ptr<RecoveryRepository> repo_;
};

TEST_F(RecoveryStoreTest, SpendingACodeEndsSessionsAndIssuesTheGrant) {
  ASSERT_TRUE(consume(0x12, grant()));
  // Reads the single spent row's used_at: the grant's CreatedAt, At(0), is stored as 1704067200
  // Unix seconds.
  EXPECT_EQ(count("SELECT used_at FROM qmv_recovery_codes WHERE used_at IS NOT NULL"), 1704067200);
  EXPECT_EQ(unusedCodes(), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_auth_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_grants WHERE user_id='member-00001'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE action='auth.recovery.begin'"), 1);

  // The same code again: refused and nothing changes.
  auto again = consume(0x12, grant(0xA2));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(authrecovery::ErrRecoveryCodeNotFound));
  // Grants and audit events stay at one each, so the refused spend wrote nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_grants"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events"), 1);

  // Another user's code under this user: not found.
  auto foreign = consume(0x21, grant(0xA3));
  // kOther's code is looked up under kUser's ID, so the guarded update matches nothing and the
  // code stays unused.
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(authrecovery::ErrRecoveryCodeNotFound));
  EXPECT_EQ(unusedCodes(kOther), 1);
}

TEST_F(RecoveryStoreTest, ALaterGrantReplacesTheEarlierOne) {
  ASSERT_TRUE(consume(0x11, grant(0xA1)));
  ASSERT_TRUE(consume(0x12, grant(0xA2)));
  // Spending the second code deleted the user's first grant, so its digest no longer resolves.
  auto first = repo_->RecoveryGrant(ctx_, DigestOf(0xA1), At(1));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(authrecovery::ErrRecoveryGrantNotFound));
  auto second = repo_->RecoveryGrant(ctx_, DigestOf(0xA2), At(1));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ID, kUser);
}

TEST_F(RecoveryStoreTest, GrantsAreReadUntilTheirExpirySecond) {
  ASSERT_TRUE(consume(0x11, grant(0xA1, 0, 10min)));
  // With a 600-second lifetime, second 599 is the last one that reads. At(600) fails because
  // expires_at must be strictly greater than now, and an unset time fails before any query.
  EXPECT_TRUE(repo_->RecoveryGrant(ctx_, DigestOf(0xA1), At(599)));
  for (base::Time now : {At(600), At(700), base::Time{}}) {
    auto got = repo_->RecoveryGrant(ctx_, DigestOf(0xA1), now);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(authrecovery::ErrRecoveryGrantNotFound));
  }
  // DigestOf(0) also answers not-found.
  auto zero = repo_->RecoveryGrant(ctx_, DigestOf(0), At(1));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Is(authrecovery::ErrRecoveryGrantNotFound));
}

TEST_F(RecoveryStoreTest, MalformedAttemptsAreRefusedBeforeAnyChange) {
  struct Case {
    std::string name;
    std::function<void(std::string&, auth::Digest&, authrecovery::Grant&, auth::AuditEvent&)> change;
    bool ok;
  };
  // Each case changes one field of an otherwise valid attempt; only the case with exactly 30
  // minutes is accepted.
  const Case cases[] = {
      {"thirty minutes", [](auto&, auto&, auto& g, auto&) { g.ExpiresAt = g.CreatedAt + 30min; }, true},
      {"thirty minutes and a second", [](auto&, auto&, auto& g, auto&) { g.ExpiresAt = g.CreatedAt + 30min + 1s; },
       false},
      {"no lifetime", [](auto&, auto&, auto& g, auto&) { g.ExpiresAt = g.CreatedAt; }, false},
      {"negative lifetime", [](auto&, auto&, auto& g, auto&) { g.ExpiresAt = g.CreatedAt - 1min; }, false},
      {"unset creation",
       [](auto&, auto&, auto& g, auto&) {
         g.CreatedAt = {};
         g.ExpiresAt = At(60);
       },
       false},
      {"grant of another", [](auto&, auto&, auto& g, auto&) { g.UserID = kOther; }, false},
      {"zero grant digest", [](auto&, auto&, auto& g, auto&) { g.Digest = DigestOf(0); }, false},
      {"zero code digest", [](auto&, auto& c, auto&, auto&) { c = DigestOf(0); }, false},
      {"malformed user", [](auto& u, auto&, auto& g, auto& a) { u = g.UserID = a.ResourceID = "bad id"; }, false},
      {"audit of another", [](auto&, auto&, auto&, auto& a) { a.ResourceID = kOther; }, false},
      {"audit without summary", [](auto&, auto&, auto&, auto& a) { a.Summary = "two\nlines"; }, false},
  };
  // n gives each case its own grant digest and audit ID, so the accepted case cannot collide with
  // the others.
  int n = 0;
  for (const Case& c : cases) {
    std::string user = kUser;
    // Every case offers the same code; only the accepted case reaches the update and spends it,
    // and the others fail validation first.
    auth::Digest code = DigestOf(0x13);
    authrecovery::Grant g = grant(static_cast<std::uint8_t>(0xB0 + n));
    auth::AuditEvent a = beginEvent("audit-case-" + std::to_string(n++));
    c.change(user, code, g, a);
    auto got = repo_->ConsumeRecoveryCodeAndCreateGrant(ctx_, user, code, g, a);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().Message(), "authsqlite: invalid recovery attempt") << c.name;
    }
  }
  EXPECT_EQ(unusedCodes(), 4);  // only the accepted case spent its code
}

TEST_F(RecoveryStoreTest, CompletionReplacesCodesAndKeepsOtherPasskeys) {
  // kUser starts with 16 passkeys plus a second session, a ceremony and an enrollment token, so
  // the test can see which of these the completion removes.
  addPasskeys(kUser, 16);
  ASSERT_TRUE(consume(0x11, grant()));
  exec(
      "INSERT INTO qmv_auth_sessions(token_hash,user_id,created_at,expires_at,last_seen_at) VALUES(?,?,1,9999999999,1)",
      DigestOf(0x52), kUser);
  exec(
      "INSERT INTO qmv_passkey_ceremonies(token_hash,kind,user_id,label,session_json,binding_hash,created_at,"
      "expires_at) VALUES(?,'registration',?,'x','{}',?,0,9999999999)",
      DigestOf(0x53), kUser, DigestOf(0));
  exec("INSERT INTO qmv_passkey_enrollment_tokens(token_hash,user_id,created_at,expires_at) VALUES(?,?,0,9999999999)",
       DigestOf(0x54), kUser);

  ASSERT_TRUE(repo_->CompletePasskeyRecovery(ctx_, completion()));
  // A seventeenth passkey: recovery is not held to the ordinary limit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_passkey_credentials WHERE user_id='member-00001'"), 17);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE user_id='member-00001'"), 10);
  EXPECT_EQ(unusedCodes(), 10);
  // At(60) is stored as 1704067260, so all ten new codes carry the completion time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE created_at=1704067260"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_auth_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_passkey_ceremonies"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_grants"), 0);
  // The password and enrollment tokens are not this completion's business.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_password_credentials WHERE user_id='member-00001'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_passkey_enrollment_tokens"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE action IN ('auth.recovery.passkey',"
                  "'auth.recovery.complete')"),
            2);
  // The other user's codes are untouched.
  EXPECT_EQ(unusedCodes(kOther), 1);

  // The first completion deleted the grant, so a replay finds none.
  auto again = repo_->CompletePasskeyRecovery(ctx_, completion());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(authrecovery::ErrRecoveryGrantNotFound));
}

TEST_F(RecoveryStoreTest, CompletionsThatFailLeaveTheGrantAndCodes) {
  // Both users hold a grant, so one case can point kUser's completion at kOther's grant.
  ASSERT_TRUE(consume(0x11, grant(0xA1, 0, 10min)));
  ASSERT_TRUE(consume(0x21, grant(0xA2, 0, 10min, kOther), kOther));
  struct Case {
    std::string name;
    std::function<void()> before;
    authrecovery::PasskeyCompletion completion;
    std::string error;
  };
  // Reuses the ID that addPasskeys gives its first key, and points the audit event at it so that
  // validCompletion still passes.
  authrecovery::PasskeyCompletion duplicateID = completion();
  duplicateID.Credential.ID = std::string(20, 'A');
  duplicateID.PasskeyAudit.ResourceID = base::encoding::EncodeBase64RawURL(duplicateID.Credential.ID);
  // The cases run in order and their before steps add up: suspended, then active but pending, then
  // no longer pending with one key already held.
  const Case cases[] = {
      {"at the expiry second", [] {}, completion(0xA1, 600), "authrecovery: recovery grant not found"},
      {"unknown grant", [] {}, completion(0xEE), "authrecovery: recovery grant not found"},
      {"grant of another user", [] {}, completion(0xA2), "authsqlite: passkey recovery identity mismatch"},
      {"suspended since", [&] { exec("UPDATE qmv_users SET status='suspended' WHERE id=?", kUser); }, completion(),
       "auth: account is not active"},
      {"pending", [&] { exec("UPDATE qmv_users SET status='active',registration_pending=1 WHERE id=?", kUser); },
       completion(), "auth: account is not active"},
      {"credential already held",
       [&] {
         exec("UPDATE qmv_users SET registration_pending=0 WHERE id=?", kUser);
         addPasskeys(kUser, 1);
       },
       duplicateID, "authsqlite: passkey credential already exists"},
  };
  // After every failure both grants and kUser's four unused codes remain, showing that each
  // refusal undid the grant delete.
  for (const Case& c : cases) {
    c.before();
    auto got = repo_->CompletePasskeyRecovery(ctx_, c.completion);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_grants"), 2) << c.name;
    EXPECT_EQ(unusedCodes(), 4) << c.name;
  }
  // A credential ID that another user holds fails on the database's constraint.
  exec("DELETE FROM qmv_passkey_credentials");
  // With the key now held by kOther, the per-user check passes and the insert hits the UNIQUE
  // constraint; the grant still survives.
  addPasskeys(kOther, 1);
  auto taken = repo_->CompletePasskeyRecovery(ctx_, duplicateID);
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().Message(), HasSubstr("UNIQUE"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_grants"), 2);
}

TEST_F(RecoveryStoreTest, MalformedCompletionsAreRefusedBeforeAnyChange) {
  // One grant exists, and the counts afterwards show that no refused completion consumed it.
  ASSERT_TRUE(consume(0x11, grant()));
  struct Case {
    std::string name;
    std::function<void(authrecovery::PasskeyCompletion&)> change;
    std::string error;
  };
  const std::string invalid = "authsqlite: invalid passkey recovery completion";
  // Returns digests 1 to n; n = 4 and n = 21 fall just outside the 5 to 20 bound.
  auto digests = [](int n) {
    std::vector<auth::Digest> d;
    for (int i = 1; i <= n; ++i) d.push_back(DigestOf(static_cast<std::uint8_t>(i)));
    return d;
  };
  // Count, time, credential and audit faults share validCompletion's message; only the digest-set
  // faults, checked afterwards, have their own.
  const Case cases[] = {
      {"4 digests", [&](auto& c) { c.RecoveryDigests = digests(4); }, invalid},
      {"21 digests", [&](auto& c) { c.RecoveryDigests = digests(21); }, invalid},
      {"zero grant", [](auto& c) { c.GrantDigest = DigestOf(0); }, invalid},
      {"no time", [](auto& c) { c.CompletedAt = {}; }, invalid},
      {"short credential id", [](auto& c) { c.Credential.ID = "short"; }, invalid},
      {"not json", [](auto& c) { c.Credential.Data = "{"; }, invalid},
      {"passkey event of another", [](auto& c) { c.PasskeyAudit.ActorUserID = kOther; }, invalid},
      {"passkey event names another key", [](auto& c) { c.PasskeyAudit.ResourceID = "c29tZXRoaW5n"; }, invalid},
      {"passkey event action", [](auto& c) { c.PasskeyAudit.Action = "auth.passkey.add"; }, invalid},
      {"recovery event action", [](auto& c) { c.RecoveryAudit.Action = "auth.recovery.begin"; }, invalid},
      {"recovery event of another", [](auto& c) { c.RecoveryAudit.ResourceID = kOther; }, invalid},
      {"zero code", [](auto& c) { c.RecoveryDigests[4] = DigestOf(0); }, "authsqlite: invalid recovery-code digest"},
      {"repeated code", [](auto& c) { c.RecoveryDigests[4] = c.RecoveryDigests[0]; },
       "authsqlite: duplicate recovery-code digest"},
  };
  for (const Case& c : cases) {
    authrecovery::PasskeyCompletion completed = completion();
    c.change(completed);
    auto got = repo_->CompletePasskeyRecovery(ctx_, completed);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  // After all thirteen refusals the grant still exists and no credential was inserted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_grants"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_passkey_credentials"), 0);

  // Twenty digests is the upper bound and succeeds, using the grant that survived the refusals.
  authrecovery::PasskeyCompletion twenty = completion();
  twenty.RecoveryDigests = digests(20);
  EXPECT_TRUE(repo_->CompletePasskeyRecovery(ctx_, twenty));
}

}  // namespace
}  // namespace tavermoss::authsqlite

/*
 * Tests the registration repository against a store created for each test, with the "owner" role
 * seeded. Helper builders produce a consistent pending user, a 15-minute draft, a start audit and
 * a completion whose IDs all point at one user and one personal organization. Each test changes
 * only the field it probes. completionRows counts every table a completion touches. It shows that
 * a success writes everything and consumes the draft, while each refusal or mid-transaction
 * failure leaves only the draft and its pending user.
 */
#include "web/authsqlite/registration_repository.h"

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

const std::string kUser = "pending-user-01";
const std::string kOrgID = "personal-org-01";

// Each test gets a repository over the base fixture's store and uses the fixture's exec, count and
// one helpers for raw SQL.
class RegistrationStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // If the base setup failed fatally, the role seed and the repository are skipped.
    if (HasFatalFailure()) return;
    // The completion's owner binding copies its role name from this row, so without the seed every
    // completion fails.
    exec("INSERT INTO qmv_access_roles(name,description) VALUES('owner','Owner')");
    repo_ = std::make_unique<RegistrationRepository>(*store_);
  }

  static auth::User pendingUser(const std::string& id = kUser, const std::string& name = "Pat.Example",
                                base::Time at = At(0)) {
    return auth::User{.ID = id,
                      .Username = name,
                      .Email = name + "@example.test",
                      .DisplayName = "Pat",
                      .Status = "active",
                      .CreatedAt = at,
                      .UpdatedAt = at,
                      .PasswordChangeRequired = false,
                      .RegistrationPending = true};
  }

  // With the defaults, a draft created At(0) expires At(900), which is the boundary the expiry
  // tests probe.
  static account::Registration draft(const auth::User& user, std::uint8_t digest = 1,
                                     std::chrono::nanoseconds lifetime = 15min) {
    return account::Registration{
        .Digest = DigestOf(digest), .User = user, .CreatedAt = user.CreatedAt, .ExpiresAt = user.CreatedAt + lifetime};
  }

  static auth::AuditEvent startEvent(const auth::User& user, const std::string& id = "audit-start-1") {
    return testing::UserAudit(id, user.ID, "auth.account.registration.start",
                              "A public account registration was started.", user.CreatedAt);
  }

  base::Result<void> create(const account::Registration& r) {
    // The audit ID is derived from the user ID, so several drafts in one test do not collide on
    // audit IDs.
    return repo_->CreateRegistration(ctx_, r, "$argon2id$hash", startEvent(r.User, "audit-" + r.User.ID));
  }

  // Ten digests fall inside the 5 to 20 range. Every ID and time agrees with what validCompletion
  // and the validators it calls require. At(60) lies within a default draft's life.
  static account::RegistrationCompletion completion(base::Time at = At(60), const std::string& user = kUser) {
    account::RegistrationCompletion c;
    for (std::uint8_t i = 1; i <= 10; ++i) c.RecoveryDigests.push_back(DigestOf(i));
    c.Organization = organizations::Organization{.ID = kOrgID,
                                                 .Slug = "personal-0123456789ab",
                                                 .Name = "Pat \u2014 Personal",
                                                 .Status = "active",
                                                 .Personal = true,
                                                 .Revision = 1,
                                                 .CreatedAt = at,
                                                 .UpdatedAt = at};
    c.Membership =
        organizations::Membership{.OrganizationID = kOrgID, .UserID = user, .Status = "active", .JoinedAt = at};
    c.OwnerBinding = access::Binding{
        .ID = "binding-owner-1",
        .SubjectKind = "user",
        .SubjectID = user,
        .Role = "owner",
        .Scope = access::Scope{.OrganizationID = kOrgID, .ProjectID = {}, .EnvironmentID = {}, .ServiceID = {}},
        .GrantedBy = user,
        .GrantedAt = at};
    c.AuthAudit = testing::UserAudit("audit-complete-1", user, "auth.account.registration.complete", "completed", at);
    c.OrganizationAudit = organizations::AuditEvent{.ID = "audit-org-0001",
                                                    .OrganizationID = kOrgID,
                                                    .ActorUserID = user,
                                                    .Action = "organization.personal.create",
                                                    .ResourceType = "organization",
                                                    .ResourceID = kOrgID,
                                                    .RequestID = {},
                                                    .Summary = "created",
                                                    .CreatedAt = at};
    c.AccessAudit = access::AuditEvent{.ID = "audit-access-01",
                                       .OrganizationID = kOrgID,
                                       .ActorUserID = user,
                                       .Action = "access.owner.grant",
                                       .ResourceType = "user",
                                       .ResourceID = user,
                                       .RequestID = {},
                                       .Summary = "granted",
                                       .CreatedAt = at};
    c.CompletedAt = at;
    return c;
  }

  // Built to satisfy the credential validator for the given user. Passing another user's ID gives
  // the mismatched case.
  static authwebauthn::Credential passkey(const std::string& user = kUser) {
    return authwebauthn::Credential{.ID = std::string(32, '\x07'),
                                    .UserID = user,
                                    .Label = "Laptop",
                                    .Data = R"({"k":1})",
                                    .CreatedAt = At(60),
                                    .LastUsedAt = {}};
  }

  // Everything a completion writes, as counts.
  std::vector<std::int64_t> completionRows() {
    // Order: organizations, memberships, bindings, codes, passkeys, access audits, completion
    // audits, drafts, pending users. A success gives 1,1,1,10,0,2,1,0,0. Any undone completion
    // gives zeros followed by 1,1.
    return {count("SELECT COUNT(*) FROM qmv_organizations"),
            count("SELECT COUNT(*) FROM qmv_organization_memberships"),
            count("SELECT COUNT(*) FROM qmv_access_bindings"),
            count("SELECT COUNT(*) FROM qmv_recovery_codes"),
            count("SELECT COUNT(*) FROM qmv_passkey_credentials"),
            count("SELECT COUNT(*) FROM qmv_access_audit_events"),
            count("SELECT COUNT(*) FROM qmv_audit_events WHERE action='auth.account.registration.complete'"),
            count("SELECT COUNT(*) FROM qmv_account_registrations"),
            count("SELECT COUNT(*) FROM qmv_users WHERE registration_pending=1")};
  }

  std::unique_ptr<RegistrationRepository> repo_;
};

TEST_F(RegistrationStoreTest, CreateStoresThePendingAccountItsPasswordAndDraft) {
  auth::User user = pendingUser();
  user.Username = "Pat.Example";
  user.Email = "pat@example.test";
  ASSERT_TRUE(create(draft(user)));
  auto row = one<std::string>(
      "SELECT username||'|'||username_normalized||'|'||email_normalized||'|'||"
      "registration_pending||'|'||password_change_required FROM qmv_users");
  // Only the normalized columns are lowercased, and the raw name keeps its case. The flags are
  // stored as integers.
  EXPECT_EQ(row.value_or(""), "Pat.Example|pat.example|pat@example.test|1|0");
  // count returns the first column of the first row, so here it reads a time: At(0) is stored as
  // 1704067200 seconds.
  EXPECT_EQ(count("SELECT changed_at FROM qmv_password_credentials WHERE password_hash='$argon2id$hash'"), 1704067200);
  // Fifteen minutes is 900 seconds.
  EXPECT_EQ(count("SELECT expires_at-created_at FROM qmv_account_registrations"), 900);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE action='auth.account.registration.start'"), 1);

  // At(899) is the last second before the draft expires, so the read still succeeds.
  auto read = repo_->Registration(ctx_, DigestOf(1), At(899));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->User.ID, kUser);
  EXPECT_EQ(read->User.Username, "Pat.Example");
  EXPECT_TRUE(read->User.RegistrationPending);
  EXPECT_EQ(read->CreatedAt, At(0));
  EXPECT_EQ(read->ExpiresAt, At(900));
  EXPECT_EQ(read->Digest, DigestOf(1));

  // The four misses: the expiry second itself, an unknown digest, a zero digest and an unset time.
  // All of them report "not found".
  for (auto [digest, now] :
       {std::pair{DigestOf(1), At(900)}, {DigestOf(2), At(1)}, {DigestOf(0), At(1)}, {DigestOf(1), base::Time{}}}) {
    auto missing = repo_->Registration(ctx_, digest, now);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(account::ErrRegistrationNotFound));
  }
}

TEST_F(RegistrationStoreTest, CreateRefusesMalformedDrafts) {
  struct Case {
    std::string name;
    std::function<void(account::Registration&, auth::AuditEvent&, std::string&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"one hour", [](auto& r, auto&, auto&) { r.ExpiresAt = r.CreatedAt + 1h; }, true},
      {"an hour and a second", [](auto& r, auto&, auto&) { r.ExpiresAt = r.CreatedAt + 1h + 1s; }, false},
      {"no lifetime", [](auto& r, auto&, auto&) { r.ExpiresAt = r.CreatedAt; }, false},
      {"created apart from the user",
       [](auto& r, auto&, auto&) {
         // Both times move together, so the lifetime stays 15 minutes and only the match with the
         // user's creation time breaks.
         r.CreatedAt += 1ms;
         r.ExpiresAt += 1ms;
       },
       false},
      {"zero digest", [](auto& r, auto&, auto&) { r.Digest = DigestOf(0); }, false},
      {"not pending", [](auto& r, auto&, auto&) { r.User.RegistrationPending = false; }, false},
      {"password change", [](auto& r, auto&, auto&) { r.User.PasswordChangeRequired = true; }, false},
      {"suspended", [](auto& r, auto&, auto&) { r.User.Status = "suspended"; }, false},
      {"long display name", [](auto& r, auto&, auto&) { r.User.DisplayName = std::string(129, 'x'); }, false},
      {"short id", [](auto& r, auto&, auto&) { r.User.ID = "short"; }, false},
      {"empty hash", [](auto&, auto&, auto& h) { h.clear(); }, false},
      {"long hash", [](auto&, auto&, auto& h) { h = std::string(1025, 'h'); }, false},
      {"audit of another", [](auto&, auto& a, auto&) { a.ResourceID = "someone-else"; }, false},
      {"audit by another", [](auto&, auto& a, auto&) { a.ActorUserID = "someone-else"; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own user, name and draft digest (100 plus the case index). Because of
    // that, the one accepted case cannot make later cases fail on uniqueness.
    auth::User user = pendingUser("user-case-" + std::to_string(n), "case" + std::to_string(n));
    account::Registration r = draft(user, static_cast<std::uint8_t>(100 + n));
    auth::AuditEvent a = startEvent(user, "audit-case-" + std::to_string(n));
    std::string hash = "$argon2id$hash";
    c.change(r, a, hash);
    // Incremented after building the case, so the IDs use the index from before the increment.
    ++n;
    auto got = repo_->CreateRegistration(ctx_, r, hash, a);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().Message(), "authsqlite: invalid account registration") << c.name;
    }
  }
  // Only the "one hour" case stores a user.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users"), 1);
}

TEST_F(RegistrationStoreTest, AnExpiredPendingAccountIsPurgedByTheNextRegistration) {
  // This draft expires at 900. The second draft starts at 600 and expires at 1500, so it survives
  // both purges below.
  ASSERT_TRUE(create(draft(pendingUser("first-user-01", "taken", At(0)), 1, 15min)));
  // Another pending account whose draft is still open keeps its name.
  ASSERT_TRUE(create(draft(pendingUser("other-user-01", "other", At(600)), 2, 15min)));

  // Before the first draft's expiry the name is taken.
  auto early = create(draft(pendingUser("second-user-1", "TAKEN", At(899)), 3));
  ASSERT_FALSE(early);
  // At 899 nothing has expired yet, and "TAKEN" normalizes to the same name as "taken".
  EXPECT_THAT(early.error().Message(), HasSubstr("UNIQUE"));

  // At its expiry second it is free: the old account and everything of it go.
  ASSERT_TRUE(create(draft(pendingUser("second-user-1", "TAKEN", At(900)), 4)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users WHERE id='first-user-01'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_password_credentials WHERE user_id='first-user-01'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users WHERE id='other-user-01'"), 1);
  // The purged account's history stays, without its actor.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE resource_id='first-user-01' AND actor_user_id IS NULL"),
            1);
  // The other pending user and the new one remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users"), 2);
}

TEST_F(RegistrationStoreTest, CompletionCommitsEverythingOnce) {
  ASSERT_TRUE(create(draft(pendingUser())));
  ASSERT_TRUE(repo_->CompleteRegistration(ctx_, DigestOf(1), completion()));
  // Two rows land in the access-audit table and ten codes are written. The draft and the pending
  // mark are both gone.
  EXPECT_EQ(completionRows(), (std::vector<std::int64_t>{1, 1, 1, 10, 0, 2, 1, 0, 0}));
  EXPECT_EQ(
      one<std::string>("SELECT personal||'|'||personal_owner_user_id||'|'||name FROM qmv_organizations").value_or(""),
      "1|" + kUser + "|Pat \u2014 Personal");
  // The pending mark is cleared with the completion's time, At(60), which is 1704067260 seconds.
  EXPECT_EQ(count("SELECT updated_at FROM qmv_users"), 1704067200 + 60);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE used_at IS NULL AND created_at=1704067260"), 10);
  // The password stored at creation signs the account in from now on.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_password_credentials"), 1);

  auto again = repo_->CompleteRegistration(ctx_, DigestOf(1), completion());
  ASSERT_FALSE(again);
  // The first completion deleted the draft, so the repeat finds nothing.
  EXPECT_TRUE(again.error().Is(account::ErrRegistrationNotFound));
}

TEST_F(RegistrationStoreTest, CompletionWithAPasskeyStoresIt) {
  ASSERT_TRUE(create(draft(pendingUser())));
  account::RegistrationCompletion c = completion();
  c.Credential = passkey();
  ASSERT_TRUE(repo_->CompleteRegistration(ctx_, DigestOf(1), c));
  // The passkey is stored with no last use.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_passkey_credentials WHERE label='Laptop' AND last_used_at IS NULL"), 1);
}

TEST_F(RegistrationStoreTest, MalformedCompletionsChangeNothing) {
  ASSERT_TRUE(create(draft(pendingUser())));
  struct Case {
    std::string name;
    std::function<void(account::RegistrationCompletion&)> change;
    std::string error;
  };
  const std::string invalid = "authsqlite: invalid account registration completion";
  // Builds digests 1..n, which are distinct and non-zero, so only the count is wrong.
  auto digests = [](int n) {
    std::vector<auth::Digest> d;
    for (int i = 1; i <= n; ++i) d.push_back(DigestOf(static_cast<std::uint8_t>(i)));
    return d;
  };
  const Case cases[] = {
      {"4 digests", [&](auto& c) { c.RecoveryDigests = digests(4); }, invalid},
      {"21 digests", [&](auto& c) { c.RecoveryDigests = digests(21); }, invalid},
      {"long name", [](auto& c) { c.Organization.Name = std::string(129, 'n'); }, invalid},
      {"not personal", [](auto& c) { c.Organization.Personal = false; }, invalid},
      {"membership elsewhere", [](auto& c) { c.Membership.OrganizationID = "other-org-01"; }, invalid},
      {"suspended membership", [](auto& c) { c.Membership.Status = "suspended"; }, invalid},
      {"binding of another", [](auto& c) { c.OwnerBinding.SubjectID = "another-user"; }, invalid},
      {"binding granted by another", [](auto& c) { c.OwnerBinding.GrantedBy = "another-user"; }, invalid},
      {"binding on a project", [](auto& c) { c.OwnerBinding.Scope.ProjectID = "project-0001"; }, invalid},
      {"binding role unsafe", [](auto& c) { c.OwnerBinding.Role = "Owner"; }, invalid},
      {"identity event by another", [](auto& c) { c.AuthAudit.ActorUserID = "another-user"; }, invalid},
      {"organization event elsewhere", [](auto& c) { c.OrganizationAudit.OrganizationID = "other-org-01"; }, invalid},
      {"access event elsewhere", [](auto& c) { c.AccessAudit.OrganizationID = "other-org-01"; }, invalid},
      {"passkey of another", [](auto& c) { c.Credential = passkey("another-user"); }, invalid},
      {"passkey without label",
       [](auto& c) {
         c.Credential = passkey();
         c.Credential->Label.clear();
       },
       invalid},
      {"no time", [](auto& c) { c.CompletedAt = {}; }, invalid},
      {"zero code digest", [](auto& c) { c.RecoveryDigests[3] = DigestOf(0); },
       "authsqlite: invalid recovery code digest"},
      {"repeated code digest", [](auto& c) { c.RecoveryDigests[5] = c.RecoveryDigests[2]; },
       "authsqlite: duplicate recovery code digest"},
  };
  for (const Case& c : cases) {
    account::RegistrationCompletion completed = completion();
    c.change(completed);
    auto got = repo_->CompleteRegistration(ctx_, DigestOf(1), completed);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  // The zero token digest is caught by validation before any query runs.
  auto zero = repo_->CompleteRegistration(ctx_, DigestOf(0), completion());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), invalid);
  // No case reached the transaction, so the draft and the pending user stay.
  EXPECT_EQ(completionRows(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 1, 1}));

  // The bounds themselves pass.
  account::RegistrationCompletion five = completion();
  five.RecoveryDigests = digests(5);
  // Five digests is the lower bound, and this call consumes the draft.
  EXPECT_TRUE(repo_->CompleteRegistration(ctx_, DigestOf(1), five));
}

TEST_F(RegistrationStoreTest, TwentyDigestsAreAccepted) {
  ASSERT_TRUE(create(draft(pendingUser())));
  account::RegistrationCompletion c = completion();
  c.RecoveryDigests.clear();
  for (std::uint8_t i = 1; i <= 20; ++i) c.RecoveryDigests.push_back(DigestOf(i));
  ASSERT_TRUE(repo_->CompleteRegistration(ctx_, DigestOf(1), c));
  // Twenty, the upper bound, is accepted and stored in full.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes"), 20);
}

TEST_F(RegistrationStoreTest, CompletionsThatFindNoOpenDraftLeaveItInPlace) {
  ASSERT_TRUE(create(draft(pendingUser())));  // expires at 900
  const std::vector<std::int64_t> untouched{0, 0, 0, 0, 0, 0, 0, 1, 1};

  // A completion at 900 fails expires_at>900, so the draft counts as expired.
  auto atExpiry = repo_->CompleteRegistration(ctx_, DigestOf(1), completion(At(900)));
  ASSERT_FALSE(atExpiry);
  EXPECT_TRUE(atExpiry.error().Is(account::ErrRegistrationNotFound));

  // Here the draft is found and deleted, then the owner mismatch rolls the deletion back, which is
  // why the draft count stays 1.
  auto otherUser = repo_->CompleteRegistration(ctx_, DigestOf(1), completion(At(60), "someone-else-1"));
  ASSERT_FALSE(otherUser);
  EXPECT_TRUE(otherUser.error().Is(account::ErrRegistrationNotFound));
  EXPECT_EQ(completionRows(), untouched);

  // The draft is intact, but the user is no longer active, so the pending check finds no row.
  exec("UPDATE qmv_users SET status='suspended'");
  auto suspended = repo_->CompleteRegistration(ctx_, DigestOf(1), completion());
  ASSERT_FALSE(suspended);
  EXPECT_TRUE(suspended.error().Is(account::ErrRegistrationNotFound));
  EXPECT_EQ(completionRows(), untouched);
}

TEST_F(RegistrationStoreTest, AnUnseededOwnerRoleRollsBackTheConsumedDraft) {
  exec("DELETE FROM qmv_access_roles");
  ASSERT_TRUE(create(draft(pendingUser())));
  auto got = repo_->CompleteRegistration(ctx_, DigestOf(1), completion());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "authsqlite: account owner role has not been seeded");
  // The draft was deleted before the binding insert, and the rollback restores it.
  EXPECT_EQ(completionRows(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 1, 1}));
}

TEST_F(RegistrationStoreTest, ASecondPersonalOrganizationOrATakenSlugFails) {
  ASSERT_TRUE(create(draft(pendingUser())));
  // A non-personal organization already holds the slug that the completion tries to insert.
  exec(
      "INSERT INTO qmv_organizations(id,slug,name,personal,status,revision,created_at,updated_at) "
      "VALUES('taken-org-01','personal-0123456789ab','Taken',0,'active',1,0,0)");
  auto got = repo_->CompleteRegistration(ctx_, DigestOf(1), completion());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("UNIQUE"));
  // The draft survives the UNIQUE failure.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_account_registrations"), 1);
}

TEST_F(RegistrationStoreTest, AFailingAuditWriteUndoesTheCompletion) {
  ASSERT_TRUE(create(draft(pendingUser())));
  exec(
      "CREATE TRIGGER fail_access_audit BEFORE INSERT ON qmv_access_audit_events "
      "WHEN NEW.action='access.owner.grant' BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  auto got = repo_->CompleteRegistration(ctx_, DigestOf(1), completion());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("audit refused"));
  // Every earlier write is undone, and the draft and the pending mark are back.
  EXPECT_EQ(completionRows(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 1, 1}));
}

}  // namespace
}  // namespace tavermoss::authsqlite

/*
 * Tests owner-assisted account recovery in RecoveryRepository. An owner issues a grant that wipes
 * one member's credentials and leaves a single assisted grant row. The member later completes that
 * grant with a new password, a new passkey and new recovery codes. SetUp builds an organization
 * with an owner and an author who holds one row of every credential kind. holdings() counts that
 * member's rows per table, and tests compare it with kFull or with the post-issue vector to prove
 * a refused call changed nothing. grant(), identityIssue(), accessIssue() and completion() build
 * mutually consistent inputs, and each case perturbs one field.
 */
#include "base/encoding/encoding.h"
#include "web/authsqlite/organizations_test_support.h"
#include "web/authsqlite/recovery_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tavermoss::authsqlite {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::DigestOf;
using testing::kOrg;

const std::string kOwner = "owner-000001";
const std::string kMember = "member-00001";

class AssistedStoreTest : public testing::OrganizationsStoreTest {
 protected:
  void SetUp() override {
    OrganizationsStoreTest::SetUp();
    // Stops here if the base fixture failed, so no members are added to a store that was not
    // built.
    if (HasFatalFailure()) return;
    addActiveMember(kOwner, "owner");
    addActiveMember(kMember, "author");
    // Only the author gets credentials; the owner holds none, so every wipe and restore the tests
    // observe belongs to kMember.
    giveCredentials(kMember);
    // Built only after the rows above exist. It works over the fixture's store, so the exec and
    // count helpers see its writes.
    recovery_ = std::make_unique<RecoveryRepository>(*store_);
  }

  // A password, a passkey, codes, a session, a ceremony, an enrollment token and both
  // kinds of grant: everything a wipe must take.
  void giveCredentials(const std::string& user, std::uint8_t d = 0x30) {
    // Every row uses the same user, so the wipe must remove each table's rows by user_id.
    exec("INSERT INTO qmv_password_credentials(user_id,password_hash,changed_at) VALUES(?,'$argon2id$old',0)", user);
    exec(
        "INSERT INTO qmv_passkey_credentials(credential_id,user_id,label,credential_json,created_at) "
        "VALUES(?,?,'Old','{}',0)",
        base::sqlite::Blob("old-credential-" + user), user);
    // The digests use d+1 to d+5, one per table, so two users given different bases (0x30 and
    // 0x40) never share a token or code hash.
    exec("INSERT INTO qmv_recovery_codes(user_id,code_hash,created_at) VALUES(?,?,0)", user,
         DigestOf(static_cast<std::uint8_t>(d + 1)));
    // An expires_at far in the future keeps the session live, so a wipe cannot pass merely because
    // the row had lapsed.
    exec(
        "INSERT INTO qmv_auth_sessions(token_hash,user_id,created_at,expires_at,last_seen_at) "
        "VALUES(?,?,0,9999999999,0)",
        DigestOf(static_cast<std::uint8_t>(d + 2)), user);
    exec(
        "INSERT INTO qmv_passkey_ceremonies(token_hash,kind,user_id,label,session_json,binding_hash,created_at,"
        "expires_at) VALUES(?,'registration',?,'x','{}',?,0,9999999999)",
        DigestOf(static_cast<std::uint8_t>(d + 3)), user, DigestOf(0));
    exec(
        "INSERT INTO qmv_passkey_enrollment_tokens(token_hash,user_id,created_at,expires_at) "
        "VALUES(?,?,0,9999999999)",
        DigestOf(static_cast<std::uint8_t>(d + 4)), user);
    exec("INSERT INTO qmv_recovery_grants(token_hash,user_id,created_at,expires_at) VALUES(?,?,0,9999999999)",
         DigestOf(static_cast<std::uint8_t>(d + 5)), user);
  }

  // Rows of the member in each wiped table, in wipe order.
  std::vector<std::int64_t> holdings(const std::string& user = kMember) {
    std::vector<std::int64_t> out;
    // Index 4, qmv_assisted_recovery_grants, is the only table giveCredentials leaves empty; a
    // successful issue flips it to 1 and everything else to 0.
    for (std::string_view table : {"qmv_auth_sessions", "qmv_passkey_ceremonies", "qmv_passkey_enrollment_tokens",
                                   "qmv_recovery_grants", "qmv_assisted_recovery_grants", "qmv_password_credentials",
                                   "qmv_passkey_credentials", "qmv_recovery_codes"}) {
      // The user ID is spliced into the SQL text, which is acceptable here only because every
      // caller passes a fixed test ID.
      out.push_back(count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE user_id='" + user + "'"));
    }
    return out;
  }
  // The expected holdings before any issue: one row in each credential table and no assisted
  // grant.
  const std::vector<std::int64_t> kFull{1, 1, 1, 1, 0, 1, 1, 1};

  // With the default 15min lifetime the grant runs from At(0) to At(900), the bound the read and
  // expiry tests check.
  static authrecovery::AssistedGrant grant(std::uint8_t digest = 0xC1, std::chrono::nanoseconds lifetime = 15min,
                                           const std::string& issuer = kOwner, const std::string& member = kMember) {
    return authrecovery::AssistedGrant{.Digest = DigestOf(digest),
                                       .OrganizationID = std::string(kOrg),
                                       .UserID = member,
                                       .IssuedByUserID = issuer,
                                       .CreatedAt = At(0),
                                       .ExpiresAt = At(0) + lifetime};
  }

  static auth::AuditEvent identityIssue(const authrecovery::AssistedGrant& g) {
    // The ID depends on the grant digest's first element, so grants with different digests in one
    // test get distinct audit IDs.
    return auth::AuditEvent{.ID = "audit-issue-" + std::to_string(g.Digest[0]),
                            .ActorUserID = g.IssuedByUserID,
                            .Action = "auth.assisted-recovery.issue",
                            .ResourceType = "user",
                            .ResourceID = g.UserID,
                            .RequestID = "request-0001",
                            .Summary = "Owner-assisted account recovery issued after human review. Reason: lost",
                            .CreatedAt = g.CreatedAt};
  }

  static access::AuditEvent accessIssue(const authrecovery::AssistedGrant& g) {
    return access::AuditEvent{.ID = "access-issue-" + std::to_string(g.Digest[0]),
                              .OrganizationID = g.OrganizationID,
                              .ActorUserID = g.IssuedByUserID,
                              .Action = "access.account-recovery.issue",
                              .ResourceType = "user",
                              .ResourceID = g.UserID,
                              .RequestID = "request-0001",
                              .Summary = "Owner-assisted account recovery issued after human review. Reason: lost",
                              .CreatedAt = g.CreatedAt};
  }

  base::Result<auth::User> issue(const authrecovery::AssistedGrant& g) {
    // Passes the role "owner" together with events whose actor, resource and time all match the
    // grant, the combination the repository accepts.
    return recovery_->IssueAssistedRecovery(ctx_, g, "owner", identityIssue(g), accessIssue(g));
  }

  // Every time in the result equals At(at), and CompletedAt matches the audit events, which the
  // repository requires; shifting one event by a second makes it invalid. With the default 60 the
  // stored times read 1704067260.
  static authrecovery::AssistedCompletion completion(std::uint8_t digest = 0xC1, std::int64_t at = 60,
                                                     const std::string& member = kMember) {
    authrecovery::AssistedCompletion c;
    c.GrantDigest = DigestOf(digest);
    // Owned by the member being restored, so passing another member makes the credential, the
    // audits and the grant disagree.
    c.Credential = authwebauthn::Credential{.ID = std::string(32, '\x0b'),
                                            .UserID = member,
                                            .Label = "New key",
                                            .Data = R"({"k":3})",
                                            .CreatedAt = At(at),
                                            .LastUsedAt = {}};
    c.PasswordHash = "$argon2id$new";
    // Ten distinct digests, 0x71 through 0x7A, which lies inside the accepted count range; the
    // mismatch test shows 4 and 21 are refused.
    for (std::uint8_t d = 0x71; d < 0x71 + 10; ++d) c.RecoveryDigests.push_back(DigestOf(d));
    c.PasskeyAudit = testing::RecoveryPasskeyAudit(c.Credential, At(at));
    c.RecoveryAudit =
        testing::UserAudit("audit-assisted-1", member, "auth.assisted-recovery.complete", "complete", At(at));
    c.AccessAudit = access::AuditEvent{.ID = "access-assisted-1",
                                       .OrganizationID = std::string(kOrg),
                                       .ActorUserID = member,
                                       .Action = "access.account-recovery.complete",
                                       .ResourceType = "user",
                                       .ResourceID = member,
                                       .RequestID = {},
                                       .Summary = "complete",
                                       .CreatedAt = At(at)};
    c.CompletedAt = At(at);
    return c;
  }

  std::unique_ptr<RecoveryRepository> recovery_;
};

TEST_F(AssistedStoreTest, IssueWipesEveryCredentialOfTheMember) {
  // Confirms the starting state so the post-issue vector shows a real wipe, not an empty fixture.
  ASSERT_EQ(holdings(), kFull);
  auto target = issue(grant());
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->ID, kMember);
  EXPECT_EQ(target->Email, kMember + "@example.test");
  // Every credential, session, ceremony, token and plain recovery grant is gone, and exactly one
  // assisted grant is stored.
  EXPECT_EQ(holdings(), (std::vector<std::int64_t>{0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE action='auth.assisted-recovery.issue' AND "
                  "request_id='request-0001'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='access.account-recovery.issue'"), 1);
  // Memberships and roles stay.
  EXPECT_EQ(membershipStatusOf(kMember), "active");
  // Issuing wipes credentials only; the member's role binding survives.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE subject_id='member-00001'"), 1);

  // Read at At(1), inside the 900-second lifetime, so the grant is still usable.
  auto read = recovery_->AssistedRecoveryGrant(ctx_, DigestOf(0xC1), At(1));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->User.ID, kMember);
  EXPECT_EQ(read->Grant.OrganizationID, kOrg);
  EXPECT_EQ(read->Grant.IssuedByUserID, kOwner);
  // 15min issue lifetime read back as At(900).
  EXPECT_EQ(read->Grant.ExpiresAt, At(900));
  EXPECT_EQ(read->Grant.Digest, DigestOf(0xC1));
}

TEST_F(AssistedStoreTest, OnlyAnActiveDirectOwnerMayIssue) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string issuer;
  };
  // The setups accumulate: each case leaves its users and bindings behind, and later cases must
  // still fail because of their own issuer.
  const Case cases[] = {
      {"no owner role", [&] { addActiveMember("admin-000001", "site-admin"); }, "admin-000001"},
      {"owner role on a project only",
       [&] {
         addActiveMember("project-owner1");
         // An owner binding scoped to a project, not to the organization, does not count as a
         // direct owner.
         bind("bind-project-owner", "project-owner1", "owner", kOrg, "project-0001");
       },
       "project-owner1"},
      {"revoked owner binding",
       [&] {
         addActiveMember("revoked-owner1", "owner");
         exec("UPDATE qmv_access_bindings SET revoked_at=1 WHERE subject_id='revoked-owner1'");
       },
       "revoked-owner1"},
      {"suspended membership",
       [&] {
         addActiveMember("susp-owner-01", "owner");
         exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id='susp-owner-01'");
       },
       "susp-owner-01"},
      {"pending account",
       [&] {
         addActiveMember("pend-owner-01", "owner");
         exec("UPDATE qmv_users SET registration_pending=1 WHERE id='pend-owner-01'");
       },
       "pend-owner-01"},
      {"disabled account",
       [&] {
         addActiveMember("disab-owner-1", "owner");
         exec("UPDATE qmv_users SET status='disabled' WHERE id='disab-owner-1'");
       },
       "disab-owner-1"},
      {"owner of another organization",
       [&] {
         addOrganization("org-other-0001");
         addUser("other-owner-1");
         addMember("other-owner-1", "active", 1704067200, "org-other-0001");
         bind("bind-other-owner", "other-owner-1", "owner", "org-other-0001");
       },
       "other-owner-1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    c.setup();
    // Each case gets its own digest, 0xD0 plus its index, so no case can collide with a grant
    // stored earlier.
    auto got = issue(grant(static_cast<std::uint8_t>(0xD0 + n++), 15min, c.issuer));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(authrecovery::ErrAssistedRecoveryNotAuthorized)) << c.name;
    // A refused issue wipes nothing.
    EXPECT_EQ(holdings(), kFull) << c.name;
  }
  // Archiving the organization blocks even the fixture's real owner.
  exec("UPDATE qmv_organizations SET status='archived'");
  auto archived = issue(grant());
  ASSERT_FALSE(archived);
  EXPECT_TRUE(archived.error().Is(authrecovery::ErrAssistedRecoveryNotAuthorized));
  EXPECT_EQ(holdings(), kFull);
  // No refused issue in this test left an identity audit row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events"), 0);
}

TEST_F(AssistedStoreTest, OnlyAnActiveMemberCanBeHelped) {
  addUser("outsider-0001");
  // Base 0x40 keeps the outsider's hashes apart from the member's 0x30 set.
  giveCredentials("outsider-0001", 0x40);
  auto outsider = issue(grant(0xC2, 15min, kOwner, "outsider-0001"));
  ASSERT_FALSE(outsider);
  EXPECT_TRUE(outsider.error().Is(authrecovery::ErrAssistedRecoveryNotAuthorized));
  // The outsider has no membership in kOrg, so the issue fails and none of the outsider's
  // credentials are wiped.
  EXPECT_EQ(holdings("outsider-0001"), kFull);

  // The member is suspended in the organization but still an active user.
  exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", kMember);
  auto suspended = issue(grant());
  ASSERT_FALSE(suspended);
  EXPECT_TRUE(suspended.error().Is(authrecovery::ErrAssistedRecoveryNotAuthorized));
  EXPECT_EQ(holdings(), kFull);
}

TEST_F(AssistedStoreTest, MalformedIssuesAreRefusedBeforeAnyChange) {
  struct Case {
    std::string name;
    std::function<void(authrecovery::AssistedGrant&, std::string&, auth::AuditEvent&, access::AuditEvent&)> change;
    bool ok;
  };
  // Lifetimes from 5 to 30 minutes inclusive pass, and one second either side fails. The role must
  // be exactly "owner", and each audit event must agree with the grant on actor, time,
  // organization, action and resource.
  const Case cases[] = {
      {"five minutes", [](auto& g, auto&, auto&, auto&) { g.ExpiresAt = g.CreatedAt + 5min; }, true},
      {"thirty minutes", [](auto& g, auto&, auto&, auto&) { g.ExpiresAt = g.CreatedAt + 30min; }, true},
      {"4m59s", [](auto& g, auto&, auto&, auto&) { g.ExpiresAt = g.CreatedAt + 5min - 1s; }, false},
      {"30m01s", [](auto& g, auto&, auto&, auto&) { g.ExpiresAt = g.CreatedAt + 30min + 1s; }, false},
      {"zero digest", [](auto& g, auto&, auto&, auto&) { g.Digest = DigestOf(0); }, false},
      {"bad role", [](auto&, auto& r, auto&, auto&) { r = "Owner"; }, false},
      {"identity event by another", [](auto&, auto&, auto& i, auto&) { i.ActorUserID = kMember; }, false},
      {"identity event at another time", [](auto&, auto&, auto& i, auto&) { i.CreatedAt += 1s; }, false},
      {"access event elsewhere", [](auto&, auto&, auto&, auto& a) { a.OrganizationID = "org-other-0001"; }, false},
      {"access event action", [](auto&, auto&, auto&, auto& a) { a.Action = "access.role.replace"; }, false},
      {"access event resource", [](auto&, auto&, auto&, auto& a) { a.ResourceID = kOwner; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Digest 0xE0 plus n gives each case a fresh grant; the two passing cases really issue, and
    // each later issue replaces the earlier one.
    authrecovery::AssistedGrant g = grant(static_cast<std::uint8_t>(0xE0 + n));
    std::string role = "owner";
    auth::AuditEvent i = identityIssue(g);
    access::AuditEvent a = accessIssue(g);
    c.change(g, role, i, a);
    auto got = recovery_->IssueAssistedRecovery(ctx_, g, role, i, a);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      // Every malformed issue fails with one shared message, whatever field was wrong.
      EXPECT_EQ(got.error().Message(), "authsqlite: invalid assisted recovery issue") << c.name;
    }
    ++n;
  }
}

TEST_F(AssistedStoreTest, TheLatestIssueWins) {
  ASSERT_TRUE(issue(grant(0xC1)));
  ASSERT_TRUE(issue(grant(0xC2)));
  // The second issue for the same member replaces the first, so the first digest no longer
  // resolves.
  EXPECT_FALSE(recovery_->AssistedRecoveryGrant(ctx_, DigestOf(0xC1), At(1)));
  auto first = recovery_->CompleteAssistedRecovery(ctx_, completion(0xC1));
  ASSERT_FALSE(first);
  // Completing the replaced grant fails the same way as completing one that never existed.
  EXPECT_TRUE(first.error().Is(authrecovery::ErrAssistedRecoveryGrantNotFound));
  EXPECT_TRUE(recovery_->CompleteAssistedRecovery(ctx_, completion(0xC2)));
}

TEST_F(AssistedStoreTest, CompletionRestoresPasswordPasskeyAndCodes) {
  ASSERT_TRUE(issue(grant()));
  // Set first so the test can show completion clears it.
  exec("UPDATE qmv_users SET password_change_required=1 WHERE id=?", kMember);
  ASSERT_TRUE(recovery_->CompleteAssistedRecovery(ctx_, completion()));
  // After completion the assisted grant is consumed (0), with one password, one passkey and ten
  // recovery codes; sessions and tokens stay empty.
  EXPECT_EQ(holdings(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 1, 1, 10}));
  // The password's changed_at is CompletedAt, that is At(60).
  EXPECT_EQ(count("SELECT changed_at FROM qmv_password_credentials WHERE password_hash='$argon2id$new'"), 1704067260);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE used_at IS NULL AND created_at=1704067260"), 10);
  EXPECT_EQ(count("SELECT password_change_required FROM qmv_users WHERE id='member-00001'"), 0);
  EXPECT_EQ(count("SELECT updated_at FROM qmv_users WHERE id='member-00001'"), 1704067260);
  // Completion writes two identity audit rows: one for the passkey and one for the assisted
  // completion.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE action IN ('auth.recovery.passkey',"
                  "'auth.assisted-recovery.complete')"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='access.account-recovery.complete'"), 1);

  // The grant was deleted on success, so a replay is reported as not found.
  auto again = recovery_->CompleteAssistedRecovery(ctx_, completion());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(authrecovery::ErrAssistedRecoveryGrantNotFound));
}

TEST_F(AssistedStoreTest, AMemberWhoStopsBeingActiveCannotUseTheGrant) {
  ASSERT_TRUE(issue(grant()));
  // Suspending the membership hides the grant from reads without deleting it.
  exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", kMember);
  auto read = recovery_->AssistedRecoveryGrant(ctx_, DigestOf(0xC1), At(1));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(authrecovery::ErrAssistedRecoveryGrantNotFound));
  auto complete = recovery_->CompleteAssistedRecovery(ctx_, completion());
  ASSERT_FALSE(complete);
  // Completion reports the inactive account itself, unlike the read above, which reports not
  // found.
  EXPECT_TRUE(complete.error().Is(auth::ErrAccountNotActive));
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_assisted_recovery_grants"), 1);  // stays until it expires

  exec("UPDATE qmv_organization_memberships SET status='active' WHERE user_id=?", kMember);
  // An archived organization and a suspended user account each hide the grant the same way.
  exec("UPDATE qmv_organizations SET status='archived'");
  EXPECT_FALSE(recovery_->AssistedRecoveryGrant(ctx_, DigestOf(0xC1), At(1)));
  exec("UPDATE qmv_organizations SET status='active'");
  exec("UPDATE qmv_users SET status='suspended' WHERE id=?", kMember);
  EXPECT_FALSE(recovery_->AssistedRecoveryGrant(ctx_, DigestOf(0xC1), At(1)));
  exec("UPDATE qmv_users SET status='active' WHERE id=?", kMember);
  // Expiry is exclusive: second 899 is still valid and second 900, exactly 15 minutes in, is not.
  EXPECT_TRUE(recovery_->AssistedRecoveryGrant(ctx_, DigestOf(0xC1), At(899)));
  EXPECT_FALSE(recovery_->AssistedRecoveryGrant(ctx_, DigestOf(0xC1), At(900)));
}

TEST_F(AssistedStoreTest, MismatchedOrMalformedCompletionsChangeNothing) {
  ASSERT_TRUE(issue(grant()));
  // The expected holdings after the issue; every failed completion below must leave exactly this.
  const std::vector<std::int64_t> issued{0, 0, 0, 0, 1, 0, 0, 0};
  struct Case {
    std::string name;
    std::function<void(authrecovery::AssistedCompletion&)> change;
    std::string error;
  };
  const std::string invalid = "authsqlite: invalid assisted recovery completion";
  auto digests = [](int n) {
    std::vector<auth::Digest> d;
    for (int i = 1; i <= n; ++i) d.push_back(DigestOf(static_cast<std::uint8_t>(i)));
    return d;
  };
  // The organization exists so the first case's event names a real organization; it is reported as
  // an identity mismatch, not as invalid input.
  addOrganization("org-other-0001");
  // The error text tells the failure classes apart: identity mismatch, invalid completion, a bad
  // or duplicate code digest, and a grant not found once its expiry second is reached.
  const Case cases[] = {
      {"access event of another organization", [](auto& c) { c.AccessAudit.OrganizationID = "org-other-0001"; },
       "authsqlite: assisted recovery identity mismatch"},
      {"21 digests", [&](auto& c) { c.RecoveryDigests = digests(21); }, invalid},
      {"4 digests", [&](auto& c) { c.RecoveryDigests = digests(4); }, invalid},
      {"recovery event at another time", [](auto& c) { c.RecoveryAudit.CreatedAt += 1s; }, invalid},
      {"access event at another time", [](auto& c) { c.AccessAudit.CreatedAt -= 1s; }, invalid},
      {"empty password hash", [](auto& c) { c.PasswordHash.clear(); }, invalid},
      {"long password hash", [](auto& c) { c.PasswordHash = std::string(1025, 'h'); }, invalid},
      {"recovery event action", [](auto& c) { c.RecoveryAudit.Action = "auth.recovery.complete"; }, invalid},
      {"zero code", [](auto& c) { c.RecoveryDigests[0] = DigestOf(0); },
       "authsqlite: invalid assisted recovery-code digest"},
      {"repeated code", [](auto& c) { c.RecoveryDigests[9] = c.RecoveryDigests[8]; },
       "authsqlite: duplicate assisted recovery-code digest"},
      {"at the expiry second", [](auto& c) { c = completion(0xC1, 900); },
       "authrecovery: assisted recovery grant not found"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh valid completion against the same grant; since every case
    // fails, the grant is still there for the next one.
    authrecovery::AssistedCompletion completed = completion();
    c.change(completed);
    auto got = recovery_->CompleteAssistedRecovery(ctx_, completed);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_EQ(holdings(), issued) << c.name;
  }

  // A grant of one member cannot restore another.
  addActiveMember("member-00002");
  // The grant belongs to kMember, so a completion naming member-00002 is refused as an identity
  // mismatch and nothing is restored.
  auto other = recovery_->CompleteAssistedRecovery(ctx_, completion(0xC1, 60, "member-00002"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "authsqlite: assisted recovery identity mismatch");
  EXPECT_EQ(holdings(), issued);
}

}  // namespace
}  // namespace tavermoss::authsqlite

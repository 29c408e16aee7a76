// Owner-assisted recovery: an owner's issue wipes the member's credentials; the member's
// completion sets a new password, passkey and code set.
#include "web/authrecovery/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tavermoss::authrecovery {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kPassword;

// Each ID is at least 8 bytes of letters, digits and '-', so it passes opaqueID.
const std::string kOrg = "org-home-0001";
const std::string kOwner = "owner-000001";
const std::string kMember = "member-00001";
constexpr std::string_view kNewPassword = "a brand new passphrase";

class Assisted : public testing::RecoveryTest {
 protected:
  // Builds one organization with an owner and an author, each with an active membership and
  // binding. The member also gets a passkey and a live session, so the test can show that issuing
  // wipes them.
  void SetUp() override {
    RecoveryTest::SetUp();
    // If the base setup already failed, none of the inserts below run.
    if (HasFatalFailure()) return;
    exec("INSERT INTO qmv_access_roles(name,description) VALUES('owner','Owner'),('author','Author')");
    exec(
        "INSERT INTO qmv_organizations(id,slug,name,personal,status,revision,created_at,updated_at) "
        "VALUES(?,'home','Home',0,'active',1,0,0)",
        kOrg);
    addAccount(kOwner, "olive");
    // The member's original recovery codes are kept to show later that they stop working.
    codes_ = addAccount(kMember, "pat");
    for (const auto& [user, role] : {std::pair{kOwner, "owner"}, {kMember, "author"}}) {
      exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,'active',0)",
           kOrg, user);
      exec(
          "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,granted_by_user_id,"
          "granted_at) VALUES(?,?,'user',?,?,?,0)",
          "bind-" + user, kOrg, user, role, user);
    }
    addPasskey(kMember);
    session_ = signIn(kMember);
  }

  // The default reason fits within 8 to 240 bytes, and "request-0001" is a valid 12-byte opaque
  // ID.
  AssistedRecoveryRequest request(std::string reason = "Lost phone and laptop, verified by video call") {
    return {.OrganizationID = kOrg,
            .ActorUserID = kOwner,
            .TargetUserID = kMember,
            .RequestID = "request-0001",
            .Reason = std::move(reason)};
  }

  IssuedAssistedRecovery issue() {
    auto got = service_->IssueAssistedRecovery(ctx_, request());
    EXPECT_TRUE(got) << got.error().Message();
    // On failure this records the error and returns an empty result, so later checks fail instead
    // of dereferencing an error.
    return got ? *got : IssuedAssistedRecovery{};
  }

  // The member's credentials as rows: password, passkeys, codes, sessions.
  std::vector<std::int64_t> credentials() {
    std::vector<std::int64_t> out;
    for (std::string_view table :
         {"qmv_password_credentials", "qmv_passkey_credentials", "qmv_recovery_codes", "qmv_auth_sessions"}) {
      out.push_back(count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE user_id='" + kMember + "'"));
    }
    return out;
  }

  std::vector<std::string> codes_;
  std::string session_;
};

TEST_F(Assisted, IssueWipesAndCompletionRestoresTheAccount) {
  // Before issuing, the member has one password, one passkey, ten codes and one session.
  ASSERT_EQ(credentials(), (std::vector<std::int64_t>{1, 1, 10, 1}));
  IssuedAssistedRecovery issued = issue();
  // The same 43-byte length is used below for a well-formed but unknown token.
  EXPECT_EQ(issued.GrantToken.size(), 43u);
  EXPECT_EQ(issued.User.ID, kMember);

  // Nothing of the old account works any more.
  EXPECT_EQ(credentials(), (std::vector<std::int64_t>{0, 0, 0, 0}));
  EXPECT_FALSE(auth_->Session(ctx_, session_));
  EXPECT_FALSE(auth_->VerifyPassword(ctx_, "pat", kPassword));
  EXPECT_FALSE(service_->Begin(ctx_, "pat", kPassword, codes_[0]));
  // 900 seconds is the 15-minute TTL that the expiry test relies on.
  EXPECT_EQ(count("SELECT expires_at-created_at FROM qmv_assisted_recovery_grants"), 900);

  // Advancing the clock by two minutes puts completion 120 seconds after issue, which the
  // timestamps below check.
  clock_.Advance(2min);
  auto options = service_->BeginAssistedPasskey(ctx_, issued.GrantToken, "Replacement");
  ASSERT_TRUE(options) << options.error().Message();
  auto done =
      service_->FinishAssistedRecovery(ctx_, issued.GrantToken, options->CeremonyToken, kNewPassword, create(*options));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Credential.UserID, kMember);
  EXPECT_EQ(done->Codes.size(), 10u);

  // Afterwards the member has a new password, the new passkey and ten new codes, and the sessions
  // stay at zero.
  EXPECT_EQ(credentials(), (std::vector<std::int64_t>{1, 1, 10, 0}));
  EXPECT_TRUE(auth_->VerifyPassword(ctx_, "pat", kNewPassword));
  EXPECT_FALSE(auth_->VerifyPassword(ctx_, "pat", kPassword));
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_assisted_recovery_grants"), 0);
  // changed_at is the completion time: the clock value at issue plus the 120 seconds advanced
  // above. 1704067320 in the audit checks below is the same sum.
  EXPECT_EQ(count("SELECT changed_at FROM qmv_password_credentials WHERE user_id='member-00001'"), 1704067200 + 120);

  // Two events in each log per recovery, besides the passkey's own.
  EXPECT_EQ(auditCount(kActionAssistedIssue), 1);
  EXPECT_EQ(auditCount(kActionAssistedComplete), 1);
  EXPECT_EQ(auditCount(kActionRecoveryPasskey), 1);
  EXPECT_EQ(accessAuditCount(kActionAccessRecoveryIssue), 1);
  EXPECT_EQ(accessAuditCount(kActionAccessRecoveryComplete), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE action='auth.assisted-recovery.complete' AND "
                  "created_at=1704067320"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='access.account-recovery.complete' AND "
                  "created_at=1704067320 AND actor_user_id='member-00001'"),
            1);
  // The stored summary is the fixed prefix followed by the reason exactly as given.
  EXPECT_EQ(one<std::string>("SELECT summary FROM qmv_access_audit_events WHERE "
                             "action='access.account-recovery.issue'")
                .value_or(""),
            "Owner-assisted account recovery issued after human review. Reason: Lost phone and laptop, verified by "
            "video call");

  // The new codes open a self-service grant; the assisted grant is spent.
  EXPECT_TRUE(service_->Begin(ctx_, "pat", kNewPassword, done->Codes[0]));
  // Completion removed the grant row, so its token is now unknown.
  auto again = service_->BeginAssistedPasskey(ctx_, issued.GrantToken, "Replacement");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAssistedRecoveryGrantNotFound));
}

// Each case changes one field of a valid request. Every refusal carries the same message, so the
// cases show only which inputs pass.
TEST_F(Assisted, RequestsAreCheckedAfterTrimming) {
  struct Case {
    std::string name;
    std::function<void(AssistedRecoveryRequest&)> change;
    bool ok;
  };
  // "7 bytes" is 7 bytes and fails, while "8 bytes!" is 8 and passes. "   short   " trims to 5
  // bytes and fails, and "req-001" is 7 bytes. The accented actor has a two-byte UTF-8 character
  // that opaqueID refuses.
  const Case cases[] = {
      {"reason of 7 bytes", [](auto& r) { r.Reason = "7 bytes"; }, false},
      {"reason of 8 bytes", [](auto& r) { r.Reason = "8 bytes!"; }, true},
      {"reason of 240 bytes", [](auto& r) { r.Reason = std::string(240, 'r'); }, true},
      {"reason of 241 bytes", [](auto& r) { r.Reason = std::string(241, 'r'); }, false},
      {"reason with a line break", [](auto& r) { r.Reason = "lost the\nphone"; }, false},
      {"reason short once trimmed", [](auto& r) { r.Reason = "   short   "; }, false},
      {"empty request ID", [](auto& r) { r.RequestID.clear(); }, true},
      {"request ID of 7", [](auto& r) { r.RequestID = "req-001"; }, false},
      {"request ID with a dot", [](auto& r) { r.RequestID = "request.0001"; }, false},
      {"organization not an identifier", [](auto& r) { r.OrganizationID = "org home 1"; }, false},
      {"actor with non-ASCII", [](auto& r) { r.ActorUserID = "owner-00000\u00e9"; }, false},
      {"target blank", [](auto& r) { r.TargetUserID = "   "; }, false},
      {"blanks around identifiers", [](auto& r) { r.TargetUserID = "  " + kMember + " "; }, true},
  };
  for (const Case& c : cases) {
    AssistedRecoveryRequest r = request();
    c.change(r);
    auto got = service_->IssueAssistedRecovery(ctx_, r);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Message());
    if (!got) {
      EXPECT_EQ(got.error().Message(), "authrecovery: invalid assisted recovery request") << c.name;
    }
  }
  // The reason is trimmed in the summary too.
  auto trimmed = service_->IssueAssistedRecovery(ctx_, request("  needs help now  "));
  ASSERT_TRUE(trimmed);
  // The pattern has no trailing wildcard, so it matches only if nothing follows the trimmed
  // reason.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE summary LIKE '%Reason: needs help now'"), 1);
}

TEST_F(Assisted, AnIssuerWithoutOwnerAuthorityChangesNothing) {
  // Revoking the owner's binding removes its authority. The refusal must leave every credential
  // and the live session in place.
  exec("UPDATE qmv_access_bindings SET revoked_at=1 WHERE subject_id=?", kOwner);
  auto got = service_->IssueAssistedRecovery(ctx_, request());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrAssistedRecoveryNotAuthorized));
  EXPECT_EQ(credentials(), (std::vector<std::int64_t>{1, 1, 10, 1}));
  EXPECT_TRUE(auth_->Session(ctx_, session_));

  // A member without the owner role cannot help the owner either.
  AssistedRecoveryRequest reversed = request();
  reversed.ActorUserID = kMember;
  reversed.TargetUserID = kOwner;
  auto byMember = service_->IssueAssistedRecovery(ctx_, reversed);
  ASSERT_FALSE(byMember);
  EXPECT_TRUE(byMember.error().Is(ErrAssistedRecoveryNotAuthorized));
}

TEST_F(Assisted, ARefusedPasswordLeavesTheGrantUsable) {
  IssuedAssistedRecovery issued = issue();
  auto options = service_->BeginAssistedPasskey(ctx_, issued.GrantToken, "Key");
  ASSERT_TRUE(options);
  // "elevenbytes" is refused as a password, and the failure stores nothing. The grant row remains,
  // and a new ceremony on it completes.
  auto weak = service_->FinishAssistedRecovery(ctx_, issued.GrantToken, options->CeremonyToken, "elevenbytes",
                                               create(*options));
  ASSERT_FALSE(weak);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_assisted_recovery_grants"), 1);

  auto retry = service_->BeginAssistedPasskey(ctx_, issued.GrantToken, "Key");
  ASSERT_TRUE(retry) << retry.error().Message();
  auto done =
      service_->FinishAssistedRecovery(ctx_, issued.GrantToken, retry->CeremonyToken, kNewPassword, create(*retry));
  EXPECT_TRUE(done) << done.error().Message();
}

TEST_F(Assisted, AGrantOfASuspendedMemberIsNotFound) {
  IssuedAssistedRecovery issued = issue();
  // With the membership suspended, the grant lookup fails. Finish fails at that lookup before the
  // dummy ceremony token or response is used.
  exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", kMember);
  auto got = service_->BeginAssistedPasskey(ctx_, issued.GrantToken, "Key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrAssistedRecoveryGrantNotFound));
  auto finished = service_->FinishAssistedRecovery(ctx_, issued.GrantToken, std::string(43, 'A'), kNewPassword, "{}");
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().Is(ErrAssistedRecoveryGrantNotFound));
}

TEST_F(Assisted, MalformedAndExpiredTokensAreNotFound) {
  // 31 'A's, 42 'A's plus '/', and 43 'A's each give ErrAssistedRecoveryGrantNotFound, whether
  // GrantDigest refuses the token or the repository does not know it.
  for (const std::string& token : {std::string(31, 'A'), std::string(42, 'A') + "/", std::string(43, 'A')}) {
    auto got = service_->BeginAssistedPasskey(ctx_, token, "Key");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrAssistedRecoveryGrantNotFound)) << token;
  }
  IssuedAssistedRecovery issued = issue();
  // Fifteen minutes is exactly the TTL, and a grant at that point is already not found.
  clock_.Advance(15min);
  auto expired = service_->BeginAssistedPasskey(ctx_, issued.GrantToken, "Key");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrAssistedRecoveryGrantNotFound));
}

// The new service refuses to issue with ErrPasskeyRecoveryUnavailable. BeginAssistedPasskey never
// reads OwnerRole, so the grant issued earlier still starts a ceremony.
TEST_F(Assisted, WithoutAnOwnerRoleIssueIsOffButAGrantCanStillBeUsed) {
  IssuedAssistedRecovery issued = issue();
  auto noRole = build({});
  auto refused = noRole->IssueAssistedRecovery(ctx_, request());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrPasskeyRecoveryUnavailable));
  EXPECT_TRUE(noRole->BeginAssistedPasskey(ctx_, issued.GrantToken, "Key"));
}

}  // namespace
}  // namespace tavermoss::authrecovery

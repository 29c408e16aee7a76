/*
 * Tests BootstrapRepository on a real store. setup() builds a consistent first-owner setup, seed()
 * adds the owner role the binding insert copies, and rows() counts the seven tables the bootstrap
 * writes. With these counts a test checks that a refusal leaves nothing partial behind. The cases
 * are a full store, a run before seeding, inconsistent setups, and a repeat that fails on
 * uniqueness.
 */
#include "web/authsqlite/bootstrap_repository.h"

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

const std::string kUser = "owner-user-0000000000000000000001";
const std::string kOrgID = "home-org-00000000000000000000001";
const std::string kBinding = "binding-000000000000000000000001";

// Every derived field (e-mail, token user, membership, binding subject and granter, audit actors
// and resources) follows these parameters, so a changed identity still gives a consistent setup.
bootstrap::Setup setup(const std::string& user = kUser, const std::string& username = "Olive.Owner",
                       const std::string& slug = "ferrolin", const std::string& org = kOrgID) {
  bootstrap::Setup s;
  s.User = auth::User{.ID = user,
                      .Username = username,
                      .Email = username + "@example.test",
                      .DisplayName = "Olive",
                      .Status = "active",
                      .CreatedAt = At(0),
                      .UpdatedAt = At(0),
                      .PasswordChangeRequired = false,
                      .RegistrationPending = false};
  s.Enrollment =
      authwebauthn::EnrollmentToken{.Digest = DigestOf(0x44), .UserID = user, .CreatedAt = At(0), .ExpiresAt = At(900)};
  s.Organization = organizations::Organization{.ID = org,
                                               .Slug = slug,
                                               .Name = "Ferrolin",
                                               .Status = "active",
                                               .Personal = false,
                                               .Revision = 1,
                                               .CreatedAt = At(0),
                                               .UpdatedAt = At(0)};
  s.Membership =
      organizations::Membership{.OrganizationID = org, .UserID = user, .Status = "active", .JoinedAt = At(0)};
  // Scoped to the whole organization, with no project, environment or service.
  s.OwnerBinding = access::Binding{
      .ID = kBinding,
      .SubjectKind = "user",
      .SubjectID = user,
      .Role = "owner",
      .Scope = access::Scope{.OrganizationID = org, .ProjectID = {}, .EnvironmentID = {}, .ServiceID = {}},
      .GrantedBy = user,
      .GrantedAt = At(0)};
  s.AuthAudit =
      testing::UserAudit("audit-owner-0000000000000000001", user, "auth.passkey.bootstrap", "bootstrap", At(0));
  s.OrganizationAudit = organizations::AuditEvent{.ID = "audit-org-00000000000000000000001",
                                                  .OrganizationID = org,
                                                  .ActorUserID = user,
                                                  .Action = "organization.bootstrap",
                                                  .ResourceType = "organization",
                                                  .ResourceID = org,
                                                  .RequestID = {},
                                                  .Summary = "organization",
                                                  .CreatedAt = At(0)};
  s.AccessAudit = access::AuditEvent{.ID = "audit-access-000000000000000001",
                                     .OrganizationID = org,
                                     .ActorUserID = user,
                                     .Action = "access.binding.grant",
                                     .ResourceType = "binding",
                                     .ResourceID = kBinding,
                                     .RequestID = {},
                                     .Summary = "binding",
                                     .CreatedAt = At(0)};
  return s;
}

class BootstrapStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // If the store could not be set up, no repository is built.
    if (HasFatalFailure()) return;
    repo_ = std::make_unique<BootstrapRepository>(*store_);
  }

  // Without this row the binding insert copies nothing and the bootstrap is refused.
  void seed() { exec("INSERT INTO qmv_access_roles(name,description) VALUES('owner','Owner')"); }

  // Order: users, enrollment tokens, organizations, memberships, bindings, audit events, access
  // audit events.
  std::vector<std::int64_t> rows() {
    std::vector<std::int64_t> out;
    for (std::string_view table :
         {"qmv_users", "qmv_passkey_enrollment_tokens", "qmv_organizations", "qmv_organization_memberships",
          "qmv_access_bindings", "qmv_audit_events", "qmv_access_audit_events"}) {
      out.push_back(count("SELECT COUNT(*) FROM " + std::string(table)));
    }
    return out;
  }

  std::unique_ptr<BootstrapRepository> repo_;
};

TEST_F(BootstrapStoreTest, TheWholeSetupIsStored) {
  seed();
  ASSERT_TRUE(repo_->CreateInitialOwner(ctx_, setup()));
  // The access audit table holds two rows: the organization event and the binding grant.
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 2}));
  // The normalized name is lower case, both flags are 0 and no sign-in time is set.
  EXPECT_EQ(one<std::string>("SELECT username_normalized||'|'||password_change_required||'|'||registration_pending||"
                             "'|'||coalesce(last_login_at,'none') FROM qmv_users")
                .value_or(""),
            "olive.owner|0|0|none");
  EXPECT_EQ(one<std::string>("SELECT user_id||'|'||expires_at FROM qmv_passkey_enrollment_tokens").value_or(""),
            kUser + "|1704068100");
  EXPECT_EQ(one<std::string>("SELECT personal||'|'||coalesce(personal_owner_user_id,'none')||'|'||revision FROM "
                             "qmv_organizations")
                .value_or(""),
            "0|none|1");
  EXPECT_EQ(one<std::string>("SELECT group_concat(action,',') FROM (SELECT action FROM qmv_access_audit_events "
                             "WHERE organization_id='" +
                             kOrgID + "' ORDER BY action)")
                .value_or(""),
            "access.binding.grant,organization.bootstrap");
  // The bootstrap writes no password.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_password_credentials"), 0);
}

TEST_F(BootstrapStoreTest, BeforeThePolicyIsSeededNothingIsStored) {
  auto got = repo_->CreateInitialOwner(ctx_, setup());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "authsqlite: initial owner role has not been seeded");
  // All zero: the inserts made before the failed binding insert were rolled back.
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BootstrapStoreTest, InconsistentSetupsAreRefused) {
  seed();
  struct Case {
    std::string name;
    std::function<void(bootstrap::Setup&)> change;
  };
  // Each case breaks one field of the valid setup, including a slug with capitals and a 129-byte
  // name.
  const Case cases[] = {
      {"revision 2", [](auto& s) { s.Organization.Revision = 2; }},
      {"personal", [](auto& s) { s.Organization.Personal = true; }},
      {"archived", [](auto& s) { s.Organization.Status = "archived"; }},
      {"pending owner", [](auto& s) { s.User.RegistrationPending = true; }},
      {"suspended owner", [](auto& s) { s.User.Status = "suspended"; }},
      {"identity event without actor", [](auto& s) { s.AuthAudit.ActorUserID.clear(); }},
      {"identity event action", [](auto& s) { s.AuthAudit.Action = "auth.passkey.recovery"; }},
      {"membership of another user", [](auto& s) { s.Membership.UserID = "someone-else-01"; }},
      {"suspended membership", [](auto& s) { s.Membership.Status = "suspended"; }},
      {"binding granted by another", [](auto& s) { s.OwnerBinding.GrantedBy = "someone-else-01"; }},
      {"binding on a project", [](auto& s) { s.OwnerBinding.Scope.ProjectID = "project-0001"; }},
      {"token of another user", [](auto& s) { s.Enrollment.UserID = "someone-else-01"; }},
      {"token already expired", [](auto& s) { s.Enrollment.ExpiresAt = s.Enrollment.CreatedAt; }},
      {"zero token digest", [](auto& s) { s.Enrollment.Digest = DigestOf(0); }},
      {"organization event resource", [](auto& s) { s.OrganizationAudit.ResourceID = "other-org-0001"; }},
      {"access event resource", [](auto& s) { s.AccessAudit.ResourceID = "other-binding-1"; }},
      {"access event elsewhere", [](auto& s) { s.AccessAudit.OrganizationID = "other-org-0001"; }},
      {"slug with capitals", [](auto& s) { s.Organization.Slug = "Ferrolin"; }},
      {"name of 129 bytes", [](auto& s) { s.Organization.Name = std::string(129, 'n'); }},
  };
  for (const Case& c : cases) {
    // A fresh setup per case, so only the one change differs.
    bootstrap::Setup s = setup();
    c.change(s);
    auto got = repo_->CreateInitialOwner(ctx_, s);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "authsqlite: invalid initial owner bootstrap") << c.name;
  }
  // No refused case stored anything.
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BootstrapStoreTest, ARepeatFailsOnUniquenessAndLeavesTheFirst) {
  seed();
  ASSERT_TRUE(repo_->CreateInitialOwner(ctx_, setup()));
  const std::vector<std::int64_t> first{1, 1, 1, 1, 1, 1, 2};

  // The new name differs from the first only in case, so the normalized name, and the derived
  // e-mail address with it, collide.
  bootstrap::Setup sameName = setup("owner-user-0000000000000000000002", "OLIVE.owner");
  auto a = repo_->CreateInitialOwner(ctx_, sameName);
  ASSERT_FALSE(a);
  // Only "UNIQUE" is matched, since both the name and the address collide.
  EXPECT_THAT(a.error().Message(), HasSubstr("UNIQUE"));
  EXPECT_EQ(rows(), first);

  // A new person with the same slug fails at the organization.
  bootstrap::Setup sameSlug =
      setup("owner-user-0000000000000000000003", "Someone.Else", "ferrolin", "home-org-00000000000000000000002");
  // Every other unique value is changed, so only the slug collides.
  sameSlug.Enrollment.Digest = DigestOf(0x45);
  sameSlug.OwnerBinding.ID = sameSlug.AccessAudit.ResourceID = "binding-000000000000000000000002";
  sameSlug.AuthAudit.ID = "audit-owner-0000000000000000002";
  sameSlug.OrganizationAudit.ID = "audit-org-00000000000000000000002";
  sameSlug.AccessAudit.ID = "audit-access-000000000000000002";
  auto b = repo_->CreateInitialOwner(ctx_, sameSlug);
  ASSERT_FALSE(b);
  // The user and token inserted before the organization in the same transaction are rolled back.
  EXPECT_THAT(b.error().Message(), HasSubstr("UNIQUE constraint failed: qmv_organizations.slug"));
  EXPECT_EQ(rows(), first);
}

}  // namespace
}  // namespace tavermoss::authsqlite

// The catalog against a real identity store: it seeds into the schema as it stands, and
// every role decides every capability through stored bindings.
#include "internal/policy/policy.h"

#include "web/access/service.h"
#include "web/authsqlite/access_repository.h"
#include "web/authsqlite/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavermoss::policy {
namespace {

// SetUp order matters: the repository wraps the base store, the service is built on the repository
// from Organization(), Seed writes the policy tables, and only then is the home organization
// added, which member() binds users to.
class CatalogStoreTest : public authsqlite::testing::StoreTest {
 protected:
  void SetUp() override {
    authsqlite::testing::StoreTest::SetUp();
    repo_ = std::make_unique<authsqlite::AccessRepository>(*store_);
    auto service = access::New(*repo_, {.Policy = Organization(), .OwnerRole = std::string(kOwnerRole)});
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
    auto seeded = service_->Seed(ctx_);
    ASSERT_TRUE(seeded) << seeded.error().Message();
    exec(
        "INSERT INTO qmv_organizations(id,slug,name,personal,status,revision,created_at,updated_at) "
        "VALUES(?,'home','Home',0,'active',1,1704067200,1704067200)",
        kHome);
  }

  // A member of the home organization holding one direct role.
  std::string member(const std::string& role) {
    // User and binding IDs are derived from the role, so each role gets its own user; calling
    // member twice with the same role would reuse both IDs.
    authsqlite::testing::UserRow u;
    u.id = "member-" + role;
    u.username = u.id;
    u.email = u.id + "@example.test";
    insertUser(u);
    exec(
        "INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) "
        "VALUES(?,?,'active',1704067200)",
        kHome, u.id);
    // The member is recorded as its own granter, since the fixture has no other user.
    exec(
        "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,granted_by_user_id,"
        "granted_at) VALUES(?,?,'user',?,?,?,1704067200)",
        "binding-" + role, kHome, u.id, role, u.id);
    return u.id;
  }

  const std::string kHome = "home-organization";
  std::unique_ptr<authsqlite::AccessRepository> repo_;
  std::unique_ptr<access::Service> service_;
};

TEST_F(CatalogStoreTest, SeedsEveryRoleCapabilityAndGrant) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_roles"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_permissions"), 11);
  // 31 grants: owner 11, site-admin 5, author 2, publisher 3, store-manager 6, fulfillment 2,
  // customer-support 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_role_permissions"), 31);
  // Only the owner grants account recovery.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_role_permissions WHERE permission_name='account.recovery.manage'"),
            1);
  EXPECT_EQ(one<std::string>("SELECT description FROM qmv_access_roles WHERE name='fulfillment'"),
            "View paid orders and record packing, shipment, and tracking.");
  // Seeding again changes nothing.
  ASSERT_TRUE(service_->Seed(ctx_));
  // A second Seed leaves the grant count at 31.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_role_permissions"), 31);
}

// For each role, a new member holding only that role must be allowed exactly the capabilities in
// its Grants list, and a granted decision names that role while a denial names none.
TEST_F(CatalogStoreTest, EveryRoleAgainstEveryCapability) {
  const access::Policy catalog = Organization();
  const access::Scope home{kHome, "", "", ""};
  for (const auto& [role, description] : catalog.Roles) {
    const std::string user = member(role);
    const auto& granted = catalog.Grants.at(role);
    for (const auto& [capability, text] : catalog.Permissions) {
      auto d = service_->Authorize(ctx_, user, capability, home);
      ASSERT_TRUE(d) << role << " " << capability << ": " << d.error().Message();
      const bool want = std::find(granted.begin(), granted.end(), capability) != granted.end();
      EXPECT_EQ(d->Allowed, want) << role << " " << capability;
      EXPECT_EQ(d->Role, want ? role : "") << role << " " << capability;
    }
  }
}

}  // namespace
}  // namespace tavermoss::policy

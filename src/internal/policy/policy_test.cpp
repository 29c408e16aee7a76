/*
 * Checks the catalog without a database: its shape and Validate, the page order of role names, the
 * order of grant lists, that each call is independent, and every role against every capability
 * through the access service on a fake repository, compared with a hand-written matrix. The scope
 * tests cover exact matching in AutomationScopePermission and Authorize refusing the empty
 * capability a miss returns.
 */
#include "internal/policy/policy.h"

#include "web/access/service.h"
#include "web/access/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::policy {
namespace {

const std::vector<std::string> kRoleOrder = {"owner",         "site-admin",  "author",          "publisher",
                                             "store-manager", "fulfillment", "customer-support"};

// The grant matrix as the access page documents it: one row per capability, one column per
// role in kRoleOrder.
struct Row {
  std::string capability;
  std::string grants;  // "x" where the role of that column grants the capability
};
const std::vector<Row> kMatrix = {
    {"site.access.manage", "xx....."},   {"account.recovery.manage", "x......"},
    {"content.draft.manage", "xxxx..."}, {"content.publish", "xx.x..."},
    {"media.manage", "xxxx..."},         {"catalog.manage", "x...x.."},
    {"order.view", "x...xxx"},           {"order.fulfill", "x...xx."},
    {"order.refund", "x...x.."},         {"customer.view", "x...x.x"},
    {"commerce.configure", "xx..x.."},
};

TEST(Organization, ShapeAndValidity) {
  access::Policy p = Organization();
  auto valid = p.Validate();
  ASSERT_TRUE(valid) << valid.error().Message();
  EXPECT_EQ(p.Roles.size(), 7u);
  EXPECT_EQ(p.Permissions.size(), 11u);
  // One Grants entry per role, none for a name outside the catalog.
  EXPECT_EQ(p.Grants.size(), 7u);
  for (const auto& role : kRoleOrder) {
    EXPECT_TRUE(p.Roles.contains(role)) << role;
    EXPECT_FALSE(p.Roles[role].empty()) << role;
  }
  EXPECT_EQ(p.Roles["owner"], "Full organization stewardship, including access and recovery administration.");
  EXPECT_EQ(p.Permissions["commerce.configure"], "Configure Stripe payments within the deployed payment mode.");
  EXPECT_TRUE(p.Roles.contains(kOwnerRole));
}

// The pages offer every role of the catalog, once, in the order the access page documents.
TEST(Organization, RoleNamesAreTheCatalogsRolesInPageOrder) {
  const std::vector<std::string> offered(kRoleNames.begin(), kRoleNames.end());
  EXPECT_EQ(offered, kRoleOrder);
  EXPECT_EQ(Organization().Roles.size(), kRoleNames.size());
  EXPECT_EQ(kRoleNames.front(), kOwnerRole);
}

// Each list keeps the order of the capability table, not of the names given per role.
TEST(Organization, GrantListsInCatalogOrder) {
  access::Policy p = Organization();
  EXPECT_EQ(p.Grants["owner"],
            (std::vector<std::string>{"site.access.manage", "account.recovery.manage", "content.draft.manage",
                                      "content.publish", "media.manage", "catalog.manage", "order.view",
                                      "order.fulfill", "order.refund", "customer.view", "commerce.configure"}));
  EXPECT_EQ(p.Grants["site-admin"],
            (std::vector<std::string>{"site.access.manage", "content.draft.manage", "content.publish", "media.manage",
                                      "commerce.configure"}));
  EXPECT_EQ(p.Grants["author"], (std::vector<std::string>{"content.draft.manage", "media.manage"}));
  EXPECT_EQ(p.Grants["publisher"],
            (std::vector<std::string>{"content.draft.manage", "content.publish", "media.manage"}));
  EXPECT_EQ(p.Grants["store-manager"],
            (std::vector<std::string>{"catalog.manage", "order.view", "order.fulfill", "order.refund", "customer.view",
                                      "commerce.configure"}));
  EXPECT_EQ(p.Grants["fulfillment"], (std::vector<std::string>{"order.view", "order.fulfill"}));
  EXPECT_EQ(p.Grants["customer-support"], (std::vector<std::string>{"order.view", "customer.view"}));
}

// Changes to one returned policy must not show in later calls: author still has 2 grants.
TEST(Organization, EachCallIsAFreshCopy) {
  access::Policy first = Organization();
  first.Roles.erase("owner");
  first.Grants["author"].push_back("order.refund");
  first.Permissions["media.manage"] = "changed";
  EXPECT_EQ(Organization().Roles.count("owner"), 1u);
  EXPECT_EQ(Organization().Grants["author"].size(), 2u);
  EXPECT_EQ(Organization().Permissions["media.manage"], "Upload and reference bounded site media.");
}

// Every role against every capability, through the access service: the decision the
// guards act on, for a member holding that one role at the organization.
TEST(Organization, AuthorizeEveryRoleAndCapability) {
  access::testing::FakeRepository repo;
  auto service = access::New(repo, {.Policy = Organization(), .OwnerRole = std::string(kOwnerRole)});
  ASSERT_TRUE(service) << service.error().Message();
  const access::Scope home{"home-organization", "", "", ""};
  auto ctx = base::Context::Background();

  // Guards against a matrix row missing, which would leave a capability unchecked.
  ASSERT_EQ(kMatrix.size(), 11u);
  for (std::size_t col = 0; col < kRoleOrder.size(); ++col) {
    const std::string& role = kRoleOrder[col];
    // The effective bindings are replaced for each role, so the member holds exactly that one role
    // at the home scope.
    repo.effective = {access::Binding{"binding-000001", "user", "member-000001", role, home, "granter-00001", {}}};
    for (const auto& row : kMatrix) {
      auto d = (*service)->Authorize(ctx, "member-000001", row.capability, home);
      ASSERT_TRUE(d) << role << " " << row.capability << ": " << d.error().Message();
      const bool want = row.grants[col] == 'x';
      EXPECT_EQ(d->Allowed, want) << role << " " << row.capability;
      if (want) {
        // An allowed decision comes from the role binding and names it; a denial is the default
        // Decision.
        EXPECT_EQ(*d, (access::Decision{true, "role", role}));
      } else {
        EXPECT_EQ(*d, access::Decision{});
      }
    }
  }
  // No binding at all: every capability is denied, none is an error.
  repo.effective.clear();
  for (const auto& row : kMatrix) {
    auto d = (*service)->Authorize(ctx, "member-000001", row.capability, home);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->Allowed);
  }
}

TEST(AutomationScopePermission, Table) {
  struct Case {
    std::string scope;
    std::string capability;
  };
  // Case changes, surrounding whitespace, an area without action, an unknown action and the empty
  // text all map to the empty capability.
  const Case cases[] = {
      {"content:read", "content.draft.manage"},
      {"content:write", "content.draft.manage"},
      {"content:publish", "content.publish"},
      {"catalog:read", "catalog.manage"},
      {"catalog:write", "catalog.manage"},
      {"orders:read", "order.view"},
      {"orders:fulfill", "order.fulfill"},
      {"orders:refund", "order.refund"},
      {"commerce:read", "commerce.configure"},
      {"commerce:configure", "commerce.configure"},
      {"Content:Read", ""},
      {"CONTENT:WRITE", ""},
      {" content:read", ""},
      {"content:read ", ""},
      {"content:read\n", ""},
      {"content", ""},
      {"orders:cancel", ""},
      {"", ""},
  };
  access::Policy p = Organization();
  for (const auto& c : cases) {
    EXPECT_EQ(AutomationScopePermission(c.scope), c.capability) << c.scope;
    // Every capability returned is one the policy defines.
    if (!c.capability.empty()) {
      EXPECT_TRUE(p.Permissions.contains(c.capability));
    }
  }
}

// This service is built without OwnerRole; the empty capability is refused before the repository
// is asked, so Calls() stays 0.
TEST(AutomationScopePermission, EmptyCapabilityIsRefusedByAuthorize) {
  access::testing::FakeRepository repo;
  auto service = access::New(repo, {.Policy = Organization()});
  ASSERT_TRUE(service);
  auto d = (*service)->Authorize(base::Context::Background(), "member-000001", AutomationScopePermission("nope"),
                                 access::Scope{"home-organization", "", "", ""});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "access: invalid authorization request");
  EXPECT_EQ(repo.Calls(), 0);
}

}  // namespace
}  // namespace tavermoss::policy

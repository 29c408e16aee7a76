// The commerce settings rules and the buyer lookups over real stores: which policies a
// cart's buyer accepts (configured, and replaced by published pages), the buyer's personal
// organization, and the audit event of a credential replacement.
#include "internal/commerceadmin/settings.h"
#include "internal/commerceadmin/buyers.h"

#include "internal/content/metadata.h"
#include "internal/platform/state.h"
#include "internal/platform/test_support.h"
#include "web/commerce/errors.h"
#include "web/commerce/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavermoss::commerceadmin {
namespace {

// A background context shared by every call in these tests.
const base::Context kCtx = base::Context::Background();
// Policy URLs must share this origin; one refused case uses another host.
constexpr std::string_view kOrigin = "https://ferrolin.dev";

// The revision and URL are derived from the kind, so policy("refund") gets the URL origin +
// "/policies/refund/".
commerce::PolicySnapshot policy(const std::string& kind, const std::string& origin = std::string(kOrigin)) {
  return {.Kind = kind, .Revision = kind + "-2026-01", .URL = origin + "/policies/" + kind + "/"};
}

// Starts from the test merchant and replaces only its accepted policies.
commerce::MerchantSnapshot merchant(std::vector<commerce::PolicySnapshot> policies) {
  commerce::MerchantSnapshot m = commerce::testing::Merchant();
  m.AcceptedPolicies = std::move(policies);
  return m;
}

// Reduced to kinds so the assertions check both which policies were chosen and their order.
std::vector<std::string> kinds(const std::vector<commerce::PolicySnapshot>& policies) {
  std::vector<std::string> out;
  for (const auto& p : policies) out.push_back(p.Kind);
  return out;
}

class BuyerLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp ends the test with state_ still null, which TearDown allows for by
    // skipping Close.
    cfg_ = platform::testing::TestConfig(dir_);
    platform::testing::MigrateWithHome(cfg_);
    auto state = platform::Open(kCtx, cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
  }
  void TearDown() override {
    // The result of Close is discarded.
    if (state_) (void)state_->Close();
  }

  platform::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<platform::State> state_;
};

TEST_F(BuyerLookupTest, AcceptedPoliciesFollowTheCartAndRefuseABadConfiguration) {
  const auto all = merchant({policy("terms"), policy("privacy"), policy("refund"), policy("shipping"),
                             policy("cancellation"), policy("subscription")});
  commerce::ResolvedLine physical = commerce::testing::TeeLine();
  commerce::ResolvedLine recurring = commerce::testing::SupportLine();
  recurring.Billing = "recurring";
  // A null content store means no published pages are consulted, so the configured snapshots come
  // back as they are.
  auto got = acceptedPoliciesForLines(kCtx, nullptr, kOrigin, all, {physical, recurring});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(kinds(*got),
            (std::vector<std::string>{"terms", "privacy", "refund", "shipping", "cancellation", "subscription"}));
  // A one-time support line needs only the three policies every order requires.
  got = acceptedPoliciesForLines(kCtx, nullptr, kOrigin, all, {commerce::testing::SupportLine()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(kinds(*got), (std::vector<std::string>{"terms", "privacy", "refund"}));

  struct Case {
    const char* name;
    commerce::MerchantSnapshot merchant;
  };
  // Each case is refused even though the cart needs only three kinds. The shipping case on another
  // host shows that the whole configuration is checked, not just the kinds this cart needs.
  const Case refused[] = {
      {"a required kind is missing", merchant({policy("terms"), policy("privacy")})},
      {"an address on another host", merchant({policy("terms"), policy("privacy"), policy("refund"),
                                               policy("shipping", "https://elsewhere.example")})},
      {"a kind configured twice", merchant({policy("terms"), policy("privacy"), policy("refund"), policy("refund")})},
  };
  for (const Case& c : refused) {
    auto bad = acceptedPoliciesForLines(kCtx, nullptr, kOrigin, c.merchant, {commerce::testing::SupportLine()});
    ASSERT_FALSE(bad) << c.name;
    // Every bad configuration surfaces as ErrProductUnavailable.
    EXPECT_TRUE(bad.error().Is(commerce::ErrProductUnavailable)) << c.name;
  }
}

TEST_F(BuyerLookupTest, APublishedPolicyPageReplacesTheConfiguredRevision) {
  persistence::ContentRevision r;
  r.ContentID = "content_refunds_01";
  r.Kind = "policy";
  r.Slug = "refunds";
  r.Title = "Refunds";
  r.Markdown = "Refunds within 30 days.\n";
  // The metadata marks this content as the refund policy, which is how it replaces the configured
  // "refund" snapshot.
  r.MetadataJSON = *content::NewPolicyMetadata("refund")->Encode();
  r.AuthorUserID = "user_author_01";
  r.CreatedAt = commerce::testing::T0();
  // The author is inserted as a user first, so the draft names an existing user.
  platform::testing::Database(cfg_.DatabasePath).insertUser(r.AuthorUserID);
  const persistence::AuditEvent event{
      "audit-refunds-01", cfg_.HomeOrganizationID, r.AuthorUserID, "content.change", "content",
      r.ContentID,        "changed content",       r.CreatedAt};
  ASSERT_TRUE(state_->AppStore->CreateContentDraft(kCtx, r, event));
  auto published = event;
  published.ID = "audit-refunds-02";
  // Revision 1 is published here. The assertions below expect the accepted revision to read as r2
  // and the URL to point at revision 2.
  ASSERT_TRUE(
      state_->AppStore->TransitionContent(kCtx, r.ContentID, 1, "published", r.AuthorUserID, r.CreatedAt, published));

  auto got = acceptedPoliciesForLines(kCtx, state_->AppStore.get(), kOrigin,
                                      merchant({policy("terms"), policy("privacy"), policy("refund")}),
                                      {commerce::testing::SupportLine()});
  ASSERT_TRUE(got) << got.error().Message();
  // Only the three required kinds come back, in configured order. Index 0 keeps its configured
  // revision, while index 2 takes the page's revision and a URL built from the slug "refunds", not
  // from the kind.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Revision, "terms-2026-01");
  EXPECT_EQ((*got)[2].Revision, "refund-content-r2");
  EXPECT_EQ((*got)[2].URL, "https://ferrolin.dev/policies/refunds/revisions/2/");
}

TEST_F(BuyerLookupTest, ThePersonalOrganizationIsTheOneActiveOne) {
  {
    // The scope closes this handle before the organization service reads the rows.
    platform::testing::Database db(cfg_.DatabasePath);
    for (const char* user : {"user_none_01", "user_one_01", "user_two_01"}) db.insertUser(user);
    // Memberships default to active unless a status is given.
    auto join = [&db](std::string_view org, std::string_view user, std::string_view status = "active") {
      db.exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,?,?)", org,
              user, status, platform::testing::kSeedTime);
    };
    // These four organizations are inserted with the flag set to true; the home organization is
    // not personal.
    db.insertOrganization("org_personal_one", true);
    db.insertOrganization("org_personal_two_a", true);
    db.insertOrganization("org_personal_two_b", true);
    db.insertOrganization("org_personal_suspended", true);
    join(cfg_.HomeOrganizationID, "user_none_01");                // not personal
    join("org_personal_suspended", "user_none_01", "suspended");  // not an active membership
    join("org_personal_one", "user_one_01");
    join(cfg_.HomeOrganizationID, "user_one_01");
    join("org_personal_two_a", "user_two_01");
    join("org_personal_two_b", "user_two_01");
  }
  const organizations::Service& organizations = *state_->Organizations;
  // This user's only active membership is in the home organization, and the personal one is
  // suspended, so the lookup reports ErrNotFound.
  auto none = personalOrganizationID(kCtx, organizations, "user_none_01");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(commerce::ErrNotFound)) << none.error().Message();
  EXPECT_EQ(personalOrganizationID(kCtx, organizations, "user_one_01").value(), "org_personal_one");
  // Two active personal memberships give ErrMultiplePersonalOrganizations instead of one being
  // chosen.
  auto two = personalOrganizationID(kCtx, organizations, "user_two_01");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().Is(ErrMultiplePersonalOrganizations)) << two.error().Message();
}

TEST(CredentialReplacementAudit, NamesTheSettingTheActorAndTheKey) {
  // A fixed clock and a seeded random source make the event reproducible.
  base::FakeClock clock(commerce::testing::T0());
  base::SeededRandom random(3);
  auto fromPage =
      credentialReplacementAudit(clock, random, "org_home_0001", {.UserID = "user_owner_01"}, commerce::Mode::Live);
  ASSERT_TRUE(fromPage) << fromPage.error().Message();
  EXPECT_TRUE(fromPage->ID.starts_with("audit_"));
  // 30 is the six-character "audit_" prefix plus 24 drawn characters.
  EXPECT_EQ(fromPage->ID.size(), 30u);
  EXPECT_EQ(fromPage->OrganizationID, "org_home_0001");
  EXPECT_EQ(fromPage->ActorUserID, "user_owner_01");
  EXPECT_EQ(fromPage->Action, "commerce.credentials.replace");
  EXPECT_EQ(fromPage->ResourceType, "sealed-setting");
  EXPECT_EQ(fromPage->ResourceID, "stripe.credentials.live");
  EXPECT_EQ(fromPage->Summary, "Stripe live credentials replaced");
  EXPECT_EQ(fromPage->CreatedAt, clock.Now());

  // The same random source keeps drawing, so this ID must differ from the first.
  auto viaKey =
      credentialReplacementAudit(clock, random, "org_home_0001",
                                 {.UserID = "user_owner_01", .EditingKeyID = "key_abcdefgh"}, commerce::Mode::Test);
  ASSERT_TRUE(viaKey);
  EXPECT_EQ(viaKey->ResourceID, "stripe.credentials.test");
  EXPECT_EQ(viaKey->Summary, "Stripe test credentials replaced via API key key_abcdefgh");
  EXPECT_NE(viaKey->ID, fromPage->ID);

  // The random source's failure comes back as ErrRandomFailed, and no event is produced.
  base::FailingRandom failing;
  auto none =
      credentialReplacementAudit(clock, failing, "org_home_0001", {.UserID = "user_owner_01"}, commerce::Mode::Test);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::ErrRandomFailed));
}

}  // namespace
}  // namespace tavermoss::commerceadmin

// The storefront and the billing portal against the Stripe stand-in, through the real
// gateway: what Stripe is sent and what its answers lead to. The stand-in holds Stripe's own
// rules, among them that a Checkout session may not expire sooner than 30 minutes after it
// is created, and that a repeated idempotency key must carry the same parameters.
#include "e2e/stripe/standin.h"
#include "internal/web/commerce_test_support.h"
#include "web/commerce/stripe/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavermoss::web::storefront {
namespace {

using namespace commercetest;
using ::testing::HasSubstr;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs the storefront against one StandIn server shared by the whole suite, with the real Stripe
// client aimed at it.
class StandInTest : public StorefrontFixture {
 protected:
  // The server is created once per suite and deleted in TearDownTestSuite, so each test reuses it.
  static void SetUpTestSuite() { standin_ = new e2e::stripe::StandIn(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  // The clock is set before the fixture's SetUp, and standin_ is reset after it, for every test.
  void SetUp() override {
    // The stand-in judges expiry times by the real clock.
    clock_.Set(base::SystemClock().Now());
    StorefrontFixture::SetUp();
    standin_->Reset();
    auto client = commerce::stripe::New({.SecretKey = "sk_test_0123456789abcdefABCDEF",
                                         .WebhookSecret = "whsec_0123456789abcdefABCDEF",
                                         .Mode = commerce::Mode::Test,
                                         .PublicOrigin = std::string(kOrigin),
                                         .Clock = &clock_,
                                         .TestAPIBase = standin_->APIBase(),
                                         .TestCAFile = standin_->CAFile()});
    ASSERT_TRUE(client) << client.error().Message();
    state_->Stripe = std::move(*client);
    stripe_ = nullptr;
  }

  base::http::ResponseRecorder checkout(const Fields& form) { return post("/store/checkout/", buyer_, form); }

  // Walks the buyer's path: the product page's form, posted to the cart, yields the review page.
  // Its checkout form gets the policy acceptance added.
  Fields reviewed(std::string_view slug) {
    auto page = get("/store/products/" + std::string(slug) + "/", buyer_);
    auto review = post("/store/cart/", buyer_, formFields(page.Body(), "/store/cart/"));
    EXPECT_EQ(review.Code(), 200) << review.Body();
    Fields f = formFields(review.Body(), "/store/checkout/");
    f.emplace_back("accept_policies", "yes");
    return f;
  }

  // Keeps only the recorded POSTs that create Checkout sessions.
  std::vector<e2e::stripe::RecordedRequest> sessionsCreated() {
    std::vector<e2e::stripe::RecordedRequest> out;
    for (auto& r : standin_->Requests()) {
      if (r.method == "POST" && r.path == "/v1/checkout/sessions") out.push_back(std::move(r));
    }
    return out;
  }

  static e2e::stripe::StandIn* standin_;
};

e2e::stripe::StandIn* StandInTest::standin_ = nullptr;

TEST_F(StandInTest, CheckoutOpensOnStripesHostedPageOnceForItsOrder) {
  seedProduct("mug", "support", 1250, "usd", 3);
  const Fields form = reviewed("mug");
  auto first = checkout(form);
  ASSERT_EQ(first.Code(), 303) << first.Body() << logs_->Contents();
  const std::string location = first.SentHeader().Get("Location");
  EXPECT_TRUE(location.starts_with("https://checkout.stripe.com/c/pay/cs_test_")) << location;

  // The same form again, a minute later: the same order, key, parameters and session.
  clock_.Advance(std::chrono::minutes(1));
  auto second = checkout(form);
  ASSERT_EQ(second.Code(), 303) << second.Body() << logs_->Contents();
  EXPECT_EQ(second.SentHeader().Get("Location"), location);

  const auto created = sessionsCreated();
  // Both posts reach Stripe, and the shared idempotency key with equal parameters makes the second
  // return the first session.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].idempotencyKey, created[1].idempotencyKey);
  EXPECT_TRUE(created[0].idempotencyKey.starts_with("checkout_order_")) << created[0].idempotencyKey;
  EXPECT_EQ(created[0].Field("expires_at"), created[1].Field("expires_at"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_orders"), 1);
  const std::int64_t createdAt = count("SELECT created_at FROM commerce_orders");
  // expires_at is the order's created_at plus 3600 seconds (kCheckoutLifetime). For example, a
  // created_at of 1000 gives 4600.
  EXPECT_EQ(created[0].Field("expires_at"), std::to_string(createdAt + 3600));
  EXPECT_EQ(created[0].Field("success_url"),
            std::string(kOrigin) + "/store/checkout/complete/?order=" + created[0].Field("client_reference_id"));
}

// The fault makes session creation answer 500. The buyer gets a 503 while the stock hold stays
// unreleased, and the failure page's retry form then reaches Checkout.
TEST_F(StandInTest, AStripeFailureKeepsTheOrderAndARetryOpensCheckout) {
  seedProduct("mug", "support", 1250, "usd", 3);
  standin_->Fault("/v1/checkout/sessions", "500");
  auto failed = checkout(reviewed("mug"));
  ASSERT_EQ(failed.Code(), 503) << failed.Body();
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_reservations WHERE released_at IS NULL"), 1);
  auto retried = post("/store/checkout/retry/", buyer_, formFields(failed.Body(), "/store/checkout/retry/"));
  EXPECT_EQ(retried.Code(), 303) << retried.Body() << logs_->Contents();
}

// The inserted row binds the buyer's personal organization to a Stripe customer, which the billing
// page needs before it offers the portal.
TEST_F(StandInTest, ThePortalOpensForABoundCustomer) {
  Database(cfg_.DatabasePath)
      .exec(
          "INSERT INTO commerce_customers(organization_id,created_by_user_id,stripe_customer_id,created_at,"
          "updated_at) VALUES('org_personal_buyer','user_buyer_01','cus_test_buyer',1,1)");
  auto page = get("/account/billing/", buyer_);
  ASSERT_THAT(page.Body(), HasSubstr("Manage billing in Stripe"));
  auto portal = post("/account/billing/portal", buyer_, formFields(page.Body(), "/account/billing/portal"));
  EXPECT_EQ(portal.Code(), 303) << portal.Body();
  EXPECT_TRUE(portal.SentHeader().Get("Location").starts_with("https://billing.stripe.com/p/session/"));
}

}  // namespace
}  // namespace tavermoss::web::storefront

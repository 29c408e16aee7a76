#include "web/commerce/stripe/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavermoss::commerce::stripe {
namespace {

const std::string kRest16 = "0123456789abcdef";  // the shortest key body Stripe issues
const std::string kTestKey = "sk_test_" + kRest16;
const std::string kWebhook = "whsec_" + kRest16;  // 22 characters
const std::string kOrigin = "https://shop.example";

Config valid() { return Config{kTestKey, kWebhook, Mode::Test, kOrigin}; }

TEST(New, ChecksOriginThenKeyThenWebhookSecret) {
  const base::ErrorCode* kOK = nullptr;
  const struct {
    std::string name;
    Config config;
    const base::ErrorCode* want;
  } cases[] = {
      {"test secret key", valid(), kOK},
      {"test restricted key", {"rk_test_" + kRest16, kWebhook, Mode::Test, kOrigin}, kOK},
      {"live secret key", {"sk_live_" + kRest16, kWebhook, Mode::Live, kOrigin}, kOK},
      {"live restricted key", {"rk_live_" + kRest16, kWebhook, Mode::Live, kOrigin}, kOK},
      {"long key and secret", {kTestKey + kRest16, kWebhook + kRest16, Mode::Test, kOrigin}, kOK},
      {"origin with port and slash", {kTestKey, kWebhook, Mode::Test, "https://shop.example:8443/"}, kOK},

      {"plain http origin", {kTestKey, kWebhook, Mode::Test, "http://shop.example"}, &ErrInvalidPublicOrigin},
      {"origin with a path", {kTestKey, kWebhook, Mode::Test, kOrigin + "/store"}, &ErrInvalidPublicOrigin},
      {"origin with a query", {kTestKey, kWebhook, Mode::Test, kOrigin + "?a=1"}, &ErrInvalidPublicOrigin},
      {"origin with an empty query", {kTestKey, kWebhook, Mode::Test, kOrigin + "/?"}, &ErrInvalidPublicOrigin},
      {"origin with a fragment", {kTestKey, kWebhook, Mode::Test, kOrigin + "#top"}, &ErrInvalidPublicOrigin},
      {"origin without host", {kTestKey, kWebhook, Mode::Test, "https://"}, &ErrInvalidPublicOrigin},
      {"origin with user information", {kTestKey, kWebhook, Mode::Test, "https://u:p@shop.example"},
       &ErrInvalidPublicOrigin},
      {"relative origin", {kTestKey, kWebhook, Mode::Test, "shop.example"}, &ErrInvalidPublicOrigin},
      {"empty origin", {kTestKey, kWebhook, Mode::Test, ""}, &ErrInvalidPublicOrigin},
      {"origin checked before a bad key", {"", "", Mode::Disabled, "http://shop.example"}, &ErrInvalidPublicOrigin},

      {"disabled mode", {kTestKey, kWebhook, Mode::Disabled, kOrigin}, &ErrKeyModeMismatch},
      {"mode outside the three", {kTestKey, kWebhook, static_cast<Mode>(7), kOrigin}, &ErrKeyModeMismatch},
      {"live key in test mode", {"sk_live_" + kRest16, kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"test key in live mode", {kTestKey, kWebhook, Mode::Live, kOrigin}, &ErrKeyModeMismatch},
      {"restricted test key in live mode", {"rk_test_" + kRest16, kWebhook, Mode::Live, kOrigin},
       &ErrKeyModeMismatch},
      {"publishable key", {"pk_test_" + kRest16, kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"key one character short", {"sk_test_" + kRest16.substr(1), kWebhook, Mode::Test, kOrigin},
       &ErrKeyModeMismatch},
      {"prefix alone", {"sk_test_", kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"mode word without underscore", {"sk_testX" + kRest16, kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"upper-case prefix", {"SK_TEST_" + kRest16, kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"empty key", {"", kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"key with a line break", {kTestKey + "\r\nX-Evil: 1", kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"key with a trailing space", {kTestKey + " ", kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"key with a NUL", {kTestKey + std::string(1, '\0'), kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"key checked before a bad secret", {"sk_live_" + kRest16, "", Mode::Test, kOrigin}, &ErrKeyModeMismatch},

      {"secret one character short", {kTestKey, kWebhook.substr(0, 21), Mode::Test, kOrigin},
       &ErrInvalidWebhookSecret},
      {"secret prefix alone", {kTestKey, "whsec_", Mode::Test, kOrigin}, &ErrInvalidWebhookSecret},
      {"secret of another kind", {kTestKey, "whsek_" + kRest16, Mode::Test, kOrigin}, &ErrInvalidWebhookSecret},
      {"secret key as webhook secret", {kTestKey, kTestKey, Mode::Test, kOrigin}, &ErrInvalidWebhookSecret},
      {"empty secret", {kTestKey, "", Mode::Test, kOrigin}, &ErrInvalidWebhookSecret},
  };
  for (const auto& c : cases) {
    auto client = New(c.config);
    if (c.want == kOK) {
      EXPECT_TRUE(client) << c.name << ": " << client.error().Message();
      continue;
    }
    ASSERT_FALSE(client) << c.name;
    EXPECT_TRUE(client.error().Is(*c.want)) << c.name << ": " << client.error().Message();
    EXPECT_EQ(client.error().Message(), c.want->Text()) << c.name;
  }
}

TEST(New, KeepsTheOriginReadyForPathsAndTheMode) {
  const struct {
    std::string origin, want;
  } cases[] = {
      {"https://shop.example/", "https://shop.example"},
      {"https://shop.example", "https://shop.example"},
      {"https://shop.example:8443/", "https://shop.example:8443"},
  };
  for (const auto& c : cases) {
    auto client = New(Config{"rk_live_" + kRest16, kWebhook, Mode::Live, c.origin});
    ASSERT_TRUE(client) << c.origin << ": " << client.error().Message();
    EXPECT_EQ((*client)->PublicOrigin(), c.want);
    EXPECT_EQ((*client)->PaymentMode(), Mode::Live);
  }
}

TEST(Client, OperationsAnswerUnavailableUntilTheGatewayIsBuilt) {
  auto built = New(valid());
  ASSERT_TRUE(built) << built.error().Message();
  std::unique_ptr<StripeService> service = std::move(*built);
  const base::Context ctx = base::Context::Background();

  CheckoutRequest request;
  request.OperationID = "checkout_order_1";
  request.OrderID = "order_1";
  const base::Error errors[] = {
      service->CreateCheckout(ctx, request).error(),
      service->CreatePortal(ctx, "portal_1", "cus_1", "/account/billing/").error(),
      service->CreateRefund(ctx, Refund{}).error(),
      service->RetrieveCheckout(ctx, "cs_1").error(),
      service->RetrieveRefund(ctx, "re_1").error(),
      service->RetrieveSubscription(ctx, "sub_1").error(),
      service->VerifyWebhook("{}", "t=1,v1=00").error(),
  };
  for (const auto& err : errors) {
    EXPECT_TRUE(err.Is(ErrGatewayUnavailable)) << err.Message();
    EXPECT_EQ(err.Message(), "commerce/stripe: gateway operation is not available");
  }
}

}  // namespace
}  // namespace tavermoss::commerce::stripe

/*
 * Table-driven checks of New and of the address helpers. Each New case expects either a Client or
 * one exact error code whose message is that code's own text, which shows the error comes back
 * unwrapped. Cases are grouped by New's check order, and the rows that break two rules at once
 * confirm which check wins. The address table runs every string through all four checks at once.
 */
#include "web/commerce/stripe/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavermoss::commerce::stripe {
namespace {

// A key built from this body is 24 characters, exactly the minimum keyMatchesMode accepts, so
// cutting one character must fail.
const std::string kRest16 = "0123456789abcdef";  // the shortest key body Stripe issues
const std::string kTestKey = "sk_test_" + kRest16;
const std::string kWebhook = "whsec_" + kRest16;  // 22 characters
const std::string kOrigin = "https://shop.example";

// Positional initialization follows Config's member order: SecretKey, WebhookSecret, Mode,
// PublicOrigin. Clock and the test-only members keep their defaults.
Config valid() { return Config{kTestKey, kWebhook, Mode::Test, kOrigin}; }

TEST(New, ChecksOriginThenKeyThenWebhookSecret) {
  // A null expected code means the case must succeed.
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
      {"origin with user information",
       {kTestKey, kWebhook, Mode::Test, "https://u:p@shop.example"},
       &ErrInvalidPublicOrigin},
      {"relative origin", {kTestKey, kWebhook, Mode::Test, "shop.example"}, &ErrInvalidPublicOrigin},
      {"empty origin", {kTestKey, kWebhook, Mode::Test, ""}, &ErrInvalidPublicOrigin},
      {"origin checked before a bad key", {"", "", Mode::Disabled, "http://shop.example"}, &ErrInvalidPublicOrigin},

      {"disabled mode", {kTestKey, kWebhook, Mode::Disabled, kOrigin}, &ErrKeyModeMismatch},
      {"mode outside the three", {kTestKey, kWebhook, static_cast<Mode>(7), kOrigin}, &ErrKeyModeMismatch},
      {"live key in test mode", {"sk_live_" + kRest16, kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"test key in live mode", {kTestKey, kWebhook, Mode::Live, kOrigin}, &ErrKeyModeMismatch},
      {"restricted test key in live mode", {"rk_test_" + kRest16, kWebhook, Mode::Live, kOrigin}, &ErrKeyModeMismatch},
      {"publishable key", {"pk_test_" + kRest16, kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"key one character short", {"sk_test_" + kRest16.substr(1), kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"prefix alone", {"sk_test_", kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"mode word without underscore", {"sk_testX" + kRest16, kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"upper-case prefix", {"SK_TEST_" + kRest16, kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"empty key", {"", kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"key with a line break", {kTestKey + "\r\nX-Evil: 1", kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"key with a trailing space", {kTestKey + " ", kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"key with a NUL", {kTestKey + std::string(1, '\0'), kWebhook, Mode::Test, kOrigin}, &ErrKeyModeMismatch},
      {"key checked before a bad secret", {"sk_live_" + kRest16, "", Mode::Test, kOrigin}, &ErrKeyModeMismatch},

      {"secret one character short", {kTestKey, kWebhook.substr(0, 21), Mode::Test, kOrigin}, &ErrInvalidWebhookSecret},
      {"secret prefix alone", {kTestKey, "whsec_", Mode::Test, kOrigin}, &ErrInvalidWebhookSecret},
      {"secret of another kind", {kTestKey, "whsek_" + kRest16, Mode::Test, kOrigin}, &ErrInvalidWebhookSecret},
      {"secret key as webhook secret", {kTestKey, kTestKey, Mode::Test, kOrigin}, &ErrInvalidWebhookSecret},
      {"empty secret", {kTestKey, "", Mode::Test, kOrigin}, &ErrInvalidWebhookSecret},
  };
  // The streamed message after EXPECT_TRUE is evaluated only when the expectation fails, so
  // error() is read only from a failed result.
  for (const auto& c : cases) {
    auto client = New(c.config);
    if (c.want == kOK) {
      EXPECT_TRUE(client) << c.name << ": " << client.error().Message();
      continue;
    }
    // ASSERT stops this test on an unexpected success, so error() below is never read from a
    // Client.
    ASSERT_FALSE(client) << c.name;
    EXPECT_TRUE(client.error().Is(*c.want)) << c.name << ": " << client.error().Message();
    EXPECT_EQ(client.error().Message(), c.want->Text()) << c.name;
  }
}

// A trailing "/" is removed while a port is kept. A live restricted key also confirms that the
// mode is kept.
TEST(New, KeepsTheOriginReadyForPathsAndTheMode) {
  const struct {
    std::string origin, want;
  } cases[] = {
      {"https://shop.example/", "https://shop.example"},
      {"https://shop.example", "https://shop.example"},
      {"https://shop.example:8443/", "https://shop.example:8443"},
  };
  for (const auto& c : cases) {
    // The origin is the fourth positional member of Config.
    auto client = New(Config{"rk_live_" + kRest16, kWebhook, Mode::Live, c.origin});
    ASSERT_TRUE(client) << c.origin << ": " << client.error().Message();
    EXPECT_EQ((*client)->PublicOrigin(), c.want);
    EXPECT_EQ((*client)->PaymentMode(), Mode::Live);
  }
}

}  // namespace
}  // namespace tavermoss::commerce::stripe

namespace tavermoss::commerce::stripe {
namespace {

// The four flags on a row say which of the four checks must accept the string. The empty string
// passes only the purchase-record check, and every absolute address fails safePath.
TEST(AddressChecks, AcceptOnlyStripesHostedPagesAndSiteRelativePaths) {
  const struct {
    std::string_view address;
    bool path, checkout, portal, record;
  } cases[] = {
      {"/shop/checkout/success?order=order_1", true, false, false, false},
      {"/", true, false, false, false},
      {"", false, false, false, true},
      {"//evil.example/x", false, false, false, false},
      {"https://shop.example/x", false, false, false, false},
      {"/shop/#top", false, false, false, false},
      {"shop/", false, false, false, false},
      {"https://checkout.stripe.com/c/pay/cs_test_1#fid", false, true, false, false},
      {"https://checkout.stripe.com/c/pay/", false, true, false, false},
      {"https://checkout.stripe.com/c/pa", false, false, false, false},
      {"https://checkout.stripe.com:443/c/pay/cs_1", false, false, false, false},
      {"http://checkout.stripe.com/c/pay/cs_1", false, false, false, false},
      {"https://u@checkout.stripe.com/c/pay/cs_1", false, false, false, false},
      {"https://checkout.stripe.com.evil.example/c/pay/cs_1", false, false, false, false},
      {"https://billing.stripe.com/p/session/test_1", false, false, true, false},
      {"https://billing.stripe.com/p/session/test_1#x", false, false, false, false},
      {"https://billing.stripe.com/p/sessio", false, false, false, false},
      {"https://pay.stripe.com/receipts/payment/x", false, false, false, true},
      {"https://pay.stripe.com/receipts/payment/x#y", false, false, false, false},
      {"https://pay.stripe.com/other/x", false, false, false, false},
      {"https://invoice.stripe.com/i/acct_1/x", false, false, false, true},
      {"https://invoice.stripe.com/receipts/x", false, false, false, false},
      {"https://evil.example/receipts/x", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safePath(c.address), c.path) << c.address;
    EXPECT_EQ(hostedCheckoutURL(c.address), c.checkout) << c.address;
    EXPECT_EQ(hostedPortalURL(c.address), c.portal) << c.address;
    EXPECT_EQ(hostedPurchaseRecordURL(c.address), c.record) << c.address;
  }
}

// Zero and negative counts give the zero time. A positive count maps to exactly that many seconds
// after the epoch.
TEST(ProviderTime, ZeroAndNegativeAreUnset) {
  EXPECT_EQ(providerTime(0), base::Time{});
  EXPECT_EQ(providerTime(-5), base::Time{});
  EXPECT_EQ(providerTime(1767225600), base::Time{std::chrono::seconds(1767225600)});
}

}  // namespace
}  // namespace tavermoss::commerce::stripe

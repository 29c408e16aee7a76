#include "web/commerce/stripe/client.h"

#include "base/url/rules.h"

#include <algorithm>

namespace tavermoss::commerce::stripe {

namespace {

// Stripe's API keys: a 3-character kind ("sk_" secret, "rk_" restricted), the mode word
// and "_", then the key proper. A publishable key ("pk_") can authorise nothing here.
constexpr std::size_t kKeyPrefixLength = 8;
constexpr std::size_t kKeyMinimumRest = 16;
constexpr std::string_view kWebhookSecretPrefix = "whsec_";
constexpr std::size_t kWebhookSecretMinimumLength = 22;

// The key travels in an HTTP header: a space, a control byte or a line break in it would
// either be refused by Stripe at the first payment or split the request.
bool visibleASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool keyMatchesMode(std::string_view key, commerce::Mode mode) {
  std::string_view word;
  switch (mode) {
    case commerce::Mode::Test:
      word = "test_";
      break;
    case commerce::Mode::Live:
      word = "live_";
      break;
    case commerce::Mode::Disabled:
    default:
      return false;
  }
  if (key.size() < kKeyPrefixLength + kKeyMinimumRest || !visibleASCII(key)) return false;
  const std::string_view kind = key.substr(0, 3);
  return (kind == "sk_" || kind == "rk_") && key.substr(3, word.size()) == word;
}

}  // namespace

base::Result<std::unique_ptr<Client>> New(Config config) {
  auto origin = base::url::ExactHTTPSOrigin(config.PublicOrigin);
  if (!origin) return base::Error(ErrInvalidPublicOrigin);
  if (!keyMatchesMode(config.SecretKey, config.Mode)) return base::Error(ErrKeyModeMismatch);
  if (!config.WebhookSecret.starts_with(kWebhookSecretPrefix) ||
      config.WebhookSecret.size() < kWebhookSecretMinimumLength) {
    return base::Error(ErrInvalidWebhookSecret);
  }
  config.PublicOrigin = std::move(*origin);
  return std::unique_ptr<Client>(new Client(std::move(config)));
}

base::Result<CheckoutSession> Client::CreateCheckout(const base::Context& /*ctx*/,
                                                     const CheckoutRequest& /*request*/) const {
  return base::Error(ErrGatewayUnavailable);
}

base::Result<std::string> Client::CreatePortal(const base::Context& /*ctx*/, std::string_view /*idempotencyKey*/,
                                               std::string_view /*customerID*/,
                                               std::string_view /*returnPath*/) const {
  return base::Error(ErrGatewayUnavailable);
}

base::Result<RefundSnapshot> Client::CreateRefund(const base::Context& /*ctx*/, const Refund& /*refund*/) const {
  return base::Error(ErrGatewayUnavailable);
}

base::Result<CheckoutSnapshot> Client::RetrieveCheckout(const base::Context& /*ctx*/,
                                                        std::string_view /*sessionID*/) const {
  return base::Error(ErrGatewayUnavailable);
}

base::Result<RefundSnapshot> Client::RetrieveRefund(const base::Context& /*ctx*/,
                                                    std::string_view /*refundID*/) const {
  return base::Error(ErrGatewayUnavailable);
}

base::Result<SubscriptionSnapshot> Client::RetrieveSubscription(const base::Context& /*ctx*/,
                                                                std::string_view /*subscriptionID*/) const {
  return base::Error(ErrGatewayUnavailable);
}

base::Result<Event> Client::VerifyWebhook(std::string_view /*payload*/, std::string_view /*signatureHeader*/) const {
  return base::Error(ErrGatewayUnavailable);
}

}  // namespace tavermoss::commerce::stripe

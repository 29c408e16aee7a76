// The payment gateway: the system's only door to the Stripe API. New checks the settings
// and builds the Client without contacting anyone; the Client never changes afterwards.
// Every answer of Stripe is checked before anything of it is returned: identifiers, the
// live-mode flag, hosted addresses, bindings to local records and amounts.
#pragma once

#include "base/error/error.h"
#include "web/commerce/mode.h"
#include "web/commerce/stripe/api.h"
#include "web/commerce/stripe/service.h"

#include <memory>
#include <string>
#include <string_view>

namespace tavermoss::commerce::stripe {

inline constexpr base::ErrorCode ErrInvalidPublicOrigin{"commerce/stripe: public origin must be an exact HTTPS origin"};
inline constexpr base::ErrorCode ErrKeyModeMismatch{"commerce/stripe: API key does not match the configured mode"};
inline constexpr base::ErrorCode ErrInvalidWebhookSecret{"commerce/stripe: webhook secret is invalid"};
inline constexpr base::ErrorCode ErrWebhookInvalid{"commerce/stripe: webhook is invalid"};
inline constexpr base::ErrorCode ErrWebhookSignature{"commerce/stripe: webhook signature is invalid"};
inline constexpr base::ErrorCode ErrWebhookObject{"commerce/stripe: webhook object is invalid"};
#ifdef TAVERMOSS_TEST_STRIPE_API
inline constexpr base::ErrorCode ErrTestAPIBase{
    "commerce/stripe: test API base must be a loopback https address with a port, in test mode"};
#endif

// The gateway's settings.
struct Config {
  std::string SecretKey{};                         // secret or restricted API key of the configured mode
  std::string WebhookSecret{};                     // webhook signing secret
  commerce::Mode Mode = commerce::Mode::Disabled;  // only test and live are accepted
  std::string PublicOrigin{};                      // the site's exact HTTPS origin; Stripe returns buyers there
  // Webhook timestamps are judged against it; null: the system clock.
  const base::Clock* Clock = nullptr;
#ifdef TAVERMOSS_TEST_STRIPE_API
  // Test builds only: the gateway talks to a stand-in of Stripe at this loopback address
  // (https://127.0.0.1:<port>), trusting the authorities in CAFile.
  std::string TestAPIBase{};
  std::string TestCAFile{};
#endif
};

class Client final : public StripeService {
 public:
  // The public origin without a trailing "/", ready for a path to be appended.
  const std::string& PublicOrigin() const { return config_.PublicOrigin; }
  commerce::Mode PaymentMode() const { return config_.Mode; }

  base::Result<CheckoutSession> CreateCheckout(const base::Context& ctx, const CheckoutRequest& request) const override;
  base::Result<std::string> CreatePortal(const base::Context& ctx, std::string_view idempotencyKey,
                                         std::string_view customerID, std::string_view returnPath) const override;
  base::Result<RefundSnapshot> CreateRefund(const base::Context& ctx, const Refund& refund) const override;
  base::Result<CheckoutSnapshot> RetrieveCheckout(const base::Context& ctx, std::string_view sessionID) const override;
  base::Result<RefundSnapshot> RetrieveRefund(const base::Context& ctx, std::string_view refundID) const override;
  base::Result<SubscriptionSnapshot> RetrieveSubscription(const base::Context& ctx,
                                                          std::string_view subscriptionID) const override;
  base::Result<Event> VerifyWebhook(std::string_view payload, std::string_view signatureHeader) const override;

 private:
  friend base::Result<std::unique_ptr<Client>> New(Config config);
  Client(Config config, std::unique_ptr<detail::API> api);

  base::Result<RefundSnapshot> refundSnapshot(const boost::json::object& refund, std::string_view refundID,
                                              std::string_view orderID) const;
  base::Result<SubscriptionSnapshot> subscriptionSnapshot(const boost::json::object& subscription) const;

  Config config_;
  std::unique_ptr<detail::API> api_;
};

// Checks, in this order, the first failure being the answer:
//  1. PublicOrigin is an exact HTTPS origin (scheme "https", a host, no user information,
//     an empty path or "/", no query, no fragment), else ErrInvalidPublicOrigin;
//  2. Mode is test or live and SecretKey is a secret ("sk_") or restricted ("rk_") key of
//     that mode ("sk_test_", "rk_live_", ...) with at least 16 characters after that
//     prefix, all visible ASCII, else ErrKeyModeMismatch (always so in the disabled mode);
//  3. WebhookSecret begins with "whsec_" and is at least 22 characters long, else
//     ErrInvalidWebhookSecret.
// The Client keeps the settings with one trailing "/" removed from the origin.
base::Result<std::unique_ptr<Client>> New(Config config);

// Checks 2 and 3 of New alone: whether the gateway would take this key and webhook secret
// in mode. Callers that store credentials for a later start refuse them here first.
base::Result<void> CheckCredentials(std::string_view secretKey, std::string_view webhookSecret, commerce::Mode mode);

// The address checks of the gateway, on Stripe's published hosts (fixed in every build).
// safePath: a site-relative path, a query allowed; no scheme, host or fragment.
bool safePath(std::string_view path);
// https://checkout.stripe.com/c/pay/..., a fragment allowed.
bool hostedCheckoutURL(std::string_view address);
// https://billing.stripe.com/p/session/..., no fragment.
bool hostedPortalURL(std::string_view address);
// Empty, or https://pay.stripe.com/receipts/... or https://invoice.stripe.com/i/...
bool hostedPurchaseRecordURL(std::string_view address);
// The UTC time of positive Unix seconds; the zero time otherwise.
base::Time providerTime(std::int64_t seconds);

}  // namespace tavermoss::commerce::stripe

// The payment gateway: the system's only door to the Stripe API. New checks the settings
// and builds the Client without contacting anyone; the Client never changes afterwards.
//
// The operations that talk to Stripe are not built yet: each answers ErrGatewayUnavailable
// and sends nothing, so a server with credentials runs, and every caller already takes the
// path it takes for a failed Stripe call.
#pragma once

#include "base/error/error.h"
#include "web/commerce/mode.h"
#include "web/commerce/stripe/service.h"

#include <memory>
#include <string>
#include <string_view>

namespace tavermoss::commerce::stripe {

inline constexpr base::ErrorCode ErrInvalidPublicOrigin{"commerce/stripe: public origin must be an exact HTTPS origin"};
inline constexpr base::ErrorCode ErrKeyModeMismatch{"commerce/stripe: API key does not match the configured mode"};
inline constexpr base::ErrorCode ErrInvalidWebhookSecret{"commerce/stripe: webhook secret is invalid"};
inline constexpr base::ErrorCode ErrGatewayUnavailable{"commerce/stripe: gateway operation is not available"};

// The gateway's settings.
struct Config {
  std::string SecretKey{};      // secret or restricted API key of the configured mode
  std::string WebhookSecret{};  // webhook signing secret
  commerce::Mode Mode = commerce::Mode::Disabled;  // only test and live are accepted
  std::string PublicOrigin{};  // the site's exact HTTPS origin; Stripe returns buyers there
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
  explicit Client(Config config) : config_(std::move(config)) {}

  Config config_;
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

}  // namespace tavermoss::commerce::stripe

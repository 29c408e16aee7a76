// The commerce settings rules that the back office's settings page and the editing API's
// commerce endpoints share: the Stripe events the webhook endpoint is subscribed to, the
// readiness of checkout, the rule new credentials must pass, and the audit event of their
// replacement.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "internal/commerceadmin/commerceadmin.h"
#include "internal/persistence/store.h"
#include "web/commerce/merchant.h"
#include "web/commerce/mode.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerceadmin {

// What the storefront sells and how: the merchant identity frozen into orders, the tax mode
// ("disabled", "manual" or "stripe") and the Stripe shipping rates of physical goods.
struct Settings {
  commerce::MerchantSnapshot Merchant{};
  std::string TaxMode{};
  std::vector<std::string> ShippingRateIDs{};
};

// The Stripe events the worker acts on, in the order the settings page lists them.
inline constexpr std::array<std::string_view, 15> stripeWebhookEventTypes = {
    "checkout.session.completed",
    "checkout.session.expired",
    "checkout.session.async_payment_succeeded",
    "checkout.session.async_payment_failed",
    "refund.created",
    "refund.updated",
    "refund.failed",
    "customer.subscription.created",
    "customer.subscription.updated",
    "customer.subscription.deleted",
    "customer.subscription.paused",
    "customer.subscription.resumed",
    "customer.subscription.pending_update_applied",
    "customer.subscription.pending_update_expired",
    "customer.subscription.trial_will_end",
};

// A fresh copy of the event types, for a page or a reply to own.
std::vector<std::string> webhookEventTypes();

// One policy document's row of checkout readiness: its name, what it is required for, the
// accepted revision and its address when one is configured, and where to draft one.
struct PolicyReadiness {
  std::string Label{};
  std::string Purpose{};
  std::string Revision{};
  std::string URL{};
  std::string CreateURL{};
  bool Configured = false;
};

// The six policy rows and five verdicts of checkout readiness. They only report
// configuration: nothing else consults them.
struct CommerceReadinessView {
  std::vector<PolicyReadiness> Policies{};
  bool Merchant = false;
  bool Base = false;
  bool Physical = false;
  bool Recurring = false;
  bool Live = false;
};

// Readiness from the settings, the configured and published policies (as
// acceptedPolicies reads them, once) and whether a gateway runs. Never fails: any
// problem is an unconfigured row or a false flag.
CommerceReadinessView commerceReadiness(const base::Context& ctx, persistence::Store* contentStore,
                                        std::string_view publicOrigin, const Settings& settings,
                                        bool gatewayConfigured);

// Whether a new credential pair may be stored for mode: no surrounding white space, a
// revision of 0 or more, a secret or restricted key of the mode ("live" in live mode,
// "test" otherwise; 16 to 512 bytes), a webhook signing secret (22 to 512 bytes), and the
// gateway's own rule for both, so that a pair the gateway would refuse at the save is
// refused before any approval is spent.
bool validCommerceCredentialChange(commerce::Mode mode, std::string_view secretKey, std::string_view webhookSecret,
                                   std::int64_t revision);

// The application audit event of the actor's replacement of the credentials of mode in
// the organization, made now; the random source's error when no ID can be drawn.
base::Result<persistence::AuditEvent> credentialReplacementAudit(const base::Clock& clock, base::Random& random,
                                                                 std::string_view organizationID, const Actor& actor,
                                                                 commerce::Mode mode);

}  // namespace tavermoss::commerceadmin

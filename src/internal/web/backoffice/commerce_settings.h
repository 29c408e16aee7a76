// What the commerce settings page, its credential replacement and the editing API's
// commerce endpoints share: the Stripe event types the webhook endpoint is subscribed to,
// the readiness of checkout, the rule new credentials must pass, the document a passkey
// approves for a replacement, and the body both replacement steps read.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "internal/site/commerce_settings.h"
#include "internal/web/kit.h"
#include "internal/web/storefront/storefront.h"
#include "web/commerce/mode.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web::backoffice {

// The permission of the settings page and its approved credential replacement, and that
// replacement's form token purpose.
inline constexpr std::string_view kCommerceConfigurePermission = "commerce.configure";
inline constexpr std::string_view kCommerceConfigurePurpose = "commerce-configure";

// The Stripe events the worker acts on, in the order the page lists them.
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

// The largest bodies of the two replacement steps: begin carries the values, finish the
// browser's assertion as well.
inline constexpr std::size_t kMaxCredentialBeginBytes = 8192;
inline constexpr std::size_t kMaxCredentialFinishBytes = 196608;

// The six policy rows and five verdicts of checkout readiness. They only report
// configuration: nothing else consults them.
struct commerceReadinessView {
  std::vector<site::CommercePolicyStatusView> Policies{};
  bool Merchant = false;
  bool Base = false;
  bool Physical = false;
  bool Recurring = false;
  bool Live = false;
};

// Readiness from the storefront's settings, the published and configured policies, and
// whether a gateway runs. Never fails: any problem is an unconfigured row or a false flag.
commerceReadinessView commerceReadiness(const base::Context& ctx, const RequestKit& kit,
                                        const storefront::Settings& settings, bool gatewayConfigured);

// Whether a new credential pair may be stored for mode: no surrounding white space, a
// revision of 0 or more, a secret or restricted key of the mode ("live" in live mode,
// "test" otherwise; 16 to 512 bytes), a webhook signing secret (22 to 512 bytes), and the
// gateway's own rule for both, so that a pair the gateway would refuse at the save is
// refused before any approval is spent.
bool validCommerceCredentialChange(commerce::Mode mode, std::string_view secretKey, std::string_view webhookSecret,
                                   std::int64_t revision);

// The compact document a replacement's passkey approval is bound to. It names the secrets
// only by their SHA-256, never by value; it fails only when no digest can be made.
base::Result<std::string> commerceCredentialBinding(std::string_view organizationID, std::string_view userID,
                                                    commerce::Mode mode, std::string_view secretKey,
                                                    std::string_view webhookSecret, std::int64_t revision);

// The body of both replacement steps; begin ignores the last two members.
struct commerceCredentialInput {
  std::string secret_key{};
  std::string webhook_secret{};
  std::int64_t revision = 0;
  std::string ceremony_token{};
  std::string credential{};  // the assertion as its JSON text
};

// Reads the body strictly (exact JSON content type, at most limit bytes, no other members,
// nothing after the object).
base::Result<commerceCredentialInput> readCommerceCredentialInput(const http::Request& r, std::size_t limit);

}  // namespace tavermoss::web::backoffice

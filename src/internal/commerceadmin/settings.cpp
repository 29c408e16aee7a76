/*
 * Implements the shared commerce settings rules. Checkout readiness reads the accepted policies
 * once, then runs three one-line sample carts through requiredPolicies. It gathers every policy
 * they resolve by kind to fill six fixed rows, then derives the verdicts in layers: Base, then
 * Physical and Recurring, then Live. Credential validation runs cheap form checks first and the
 * gateway's own CheckCredentials last. The replacement audit event gets a fresh opaque ID and the
 * clock's current time.
 */
#include "internal/commerceadmin/settings.h"

#include "base/text/text.h"
#include "internal/commerceadmin/buyers.h"
#include "internal/platform/state.h"
#include "web/commerce/order.h"
#include "web/commerce/stripe/client.h"

#include <map>
#include <utility>

namespace tavermoss::commerceadmin {
namespace {

// Smallest accepted secret key, so a 15-byte key is refused and a 16-byte one passes this check;
// kMaxSecretBytes caps both secrets.
constexpr std::size_t kMinSecretKeyBytes = 16;
// The count includes the six-byte prefix, which leaves at least 16 bytes after it.
constexpr std::size_t kMinWebhookSecretBytes = 22;
constexpr std::size_t kMaxSecretBytes = 512;
constexpr std::string_view kWebhookSecretPrefix = "whsec_";

// kind is matched against PolicySnapshot::Kind in byKind; label and purpose are only copied into
// the page row.
struct PolicyRow {
  std::string_view kind, label, purpose;
};
// The rows are always emitted in this order, all six of them, whether configured or not.
constexpr PolicyRow kPolicyRows[] = {
    {"terms", "Terms of sale", "Every order"},
    {"privacy", "Privacy policy", "Every order"},
    {"refund", "Refund policy", "Every order"},
    {"shipping", "Shipping policy", "Physical merchandise"},
    {"cancellation", "Cancellation policy", "Recurring billing"},
    {"subscription", "Subscription policy", "Recurring billing"},
};

// One-line carts whose required policies decide a verdict each.
struct SampleCart {
  // These become the ProductKind and Billing of the single ResolvedLine the probe builds.
  std::string_view productKind, billing;
};
// Decides the Base verdict.
constexpr SampleCart kOneTimeSupport{"support", "one_time"};
// Decides the Physical verdict.
constexpr SampleCart kPhysical{"physical", "one_time"};
// Decides the Recurring verdict.
constexpr SampleCart kRecurringSupport{"support", "recurring"};

// Any mode other than Live gives "test", which is the word expected in key prefixes.
std::string modeWord(commerce::Mode mode) { return mode == commerce::Mode::Live ? "live" : "test"; }

}  // namespace

// Copies the fixed array into owned strings and keeps its order.
std::vector<std::string> webhookEventTypes() {
  return {stripeWebhookEventTypes.begin(), stripeWebhookEventTypes.end()};
}

CommerceReadinessView commerceReadiness(const base::Context& ctx, persistence::Store* contentStore,
                                        std::string_view publicOrigin, const Settings& settings,
                                        bool gatewayConfigured) {
  // The policies are read once; each sample cart then takes the ones it requires.
  const auto accepted = acceptedPolicies(ctx, contentStore, publicOrigin, settings.Merchant);
  // Holds the policies of every cart that resolved. A kind needed by several carts is stored once,
  // and the last write wins.
  std::map<std::string, commerce::PolicySnapshot, std::less<>> byKind;
  // Returns false when the accepted policies could not be read or the cart's required policies
  // fail. Such a cart adds nothing to byKind, so a kind only it needs stays unconfigured.
  auto resolves = [&](const SampleCart& cart) {
    if (!accepted) return false;
    commerce::ResolvedLine line;
    line.ProductKind = std::string(cart.productKind);
    line.Billing = std::string(cart.billing);
    auto policies = requiredPolicies(*accepted, {line});
    if (!policies) return false;
    for (const commerce::PolicySnapshot& p : *policies) byKind[p.Kind] = p;
    return true;
  };
  const bool oneTime = resolves(kOneTimeSupport);
  const bool physical = resolves(kPhysical);
  const bool recurring = resolves(kRecurringSupport);

  CommerceReadinessView out;
  for (const PolicyRow& row : kPolicyRows) {
    PolicyReadiness view;
    view.Label = std::string(row.label);
    view.Purpose = std::string(row.purpose);
    view.CreateURL = "/admin/content/new/?kind=policy&policy=" + std::string(row.kind);
    // A row absent from byKind keeps empty revision and URL and Configured false.
    if (const auto it = byKind.find(row.kind); it != byKind.end()) {
      view.Revision = it->second.Revision;
      view.URL = it->second.URL;
      view.Configured = !view.Revision.empty() && !view.URL.empty();
    }
    out.Policies.push_back(std::move(view));
  }
  // A legal name or address made only of white space counts as missing.
  out.Merchant = !base::text::TrimSpace(settings.Merchant.LegalName).empty() &&
                 !base::text::TrimSpace(settings.Merchant.Address).empty();
  // "manual" or any other value leaves taxReady false, and with it every verdict.
  const bool taxReady = settings.TaxMode == "disabled" || settings.TaxMode == "stripe";
  out.Base = gatewayConfigured && out.Merchant && taxReady && oneTime;
  // Physical also needs at least one shipping rate ID.
  out.Physical = out.Base && physical && !settings.ShippingRateIDs.empty();
  out.Recurring = out.Base && recurring;
  // Live holds only when every other verdict holds, because both of its inputs already include
  // Base.
  out.Live = out.Physical && out.Recurring;
  return out;
}

bool validCommerceCredentialChange(commerce::Mode mode, std::string_view secretKey, std::string_view webhookSecret,
                                   std::int64_t revision) {
  // The check compares each trimmed view with the original, so any leading or trailing white space
  // is refused.
  if (base::text::TrimSpace(secretKey) != secretKey || base::text::TrimSpace(webhookSecret) != webhookSecret) {
    return false;
  }
  if (revision < 0) return false;
  if (secretKey.size() < kMinSecretKeyBytes || secretKey.size() > kMaxSecretBytes) return false;
  if (webhookSecret.size() < kMinWebhookSecretBytes || webhookSecret.size() > kMaxSecretBytes) return false;
  if (!webhookSecret.starts_with(kWebhookSecretPrefix)) return false;
  const std::string word = modeWord(mode);
  // In Test mode, for example, "sk_test_…" and "rk_test_…" pass, while "sk_live_…" is refused.
  if (!secretKey.starts_with("sk_" + word + "_") && !secretKey.starts_with("rk_" + word + "_")) return false;
  // The gateway is stricter than the forms above (a longer key of visible characters only);
  // a pair it would refuse is refused here, before an approval is spent on it.
  const commerce::Mode gatewayMode = mode == commerce::Mode::Live ? commerce::Mode::Live : commerce::Mode::Test;
  // Any gateway error is reduced to false, and its detail is dropped.
  return commerce::stripe::CheckCredentials(secretKey, webhookSecret, gatewayMode).has_value();
}

base::Result<persistence::AuditEvent> credentialReplacementAudit(const base::Clock& clock, base::Random& random,
                                                                 std::string_view organizationID, const Actor& actor,
                                                                 commerce::Mode mode) {
  // TM_TRY returns the random source's error at once, so no event is built without an ID.
  std::string auditID = TM_TRY(base::OpaqueID(random, "audit_"));
  // The mode word goes into the summary. auditSummary adds " via API key <id>" when the actor
  // acted through an editing key, as the tests show.
  const std::string word(commerce::String(mode));
  return persistence::AuditEvent{.ID = std::move(auditID),
                                 .OrganizationID = std::string(organizationID),
                                 .ActorUserID = actor.UserID,
                                 .Action = std::string(platform::kCredentialAuditAction),
                                 .ResourceType = std::string(platform::kCredentialAuditResourceType),
                                 .ResourceID = platform::stripeSettingName(mode),
                                 .Summary = auditSummary(actor, "Stripe " + word + " credentials replaced"),
                                 .CreatedAt = clock.Now()};
}

}  // namespace tavermoss::commerceadmin

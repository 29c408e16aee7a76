// The commerce settings page and what it shares with the credential replacement and the
// editing API: readiness, the credential rule, the approval's document and the body reader.
#include "internal/web/backoffice/commerce_settings.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "base/timefmt/timefmt.h"
#include "internal/site/account.h"
#include "internal/web/backoffice/back_office.h"
#include "internal/web/staff_guards.h"
#include "internal/web/storefront/lookups.h"
#include "web/commerce/order.h"
#include "web/commerce/stripe/api.h"
#include "web/commerce/stripe/client.h"
#include "web/websec/csrf.h"

#include <map>
#include <utility>

namespace tavermoss::web::backoffice {
namespace {

constexpr std::string_view kCredentialBindingVersion = "ferrolin.commerce-credentials.v1";

constexpr std::size_t kMinSecretKeyBytes = 16;
constexpr std::size_t kMinWebhookSecretBytes = 22;
constexpr std::size_t kMaxSecretBytes = 512;
constexpr std::string_view kWebhookSecretPrefix = "whsec_";

struct policyRow {
  std::string_view kind, label, purpose;
};
constexpr policyRow kPolicyRows[] = {
    {"terms", "Terms of sale", "Every order"},
    {"privacy", "Privacy policy", "Every order"},
    {"refund", "Refund policy", "Every order"},
    {"shipping", "Shipping policy", "Physical merchandise"},
    {"cancellation", "Cancellation policy", "Recurring billing"},
    {"subscription", "Subscription policy", "Recurring billing"},
};

// One-line carts whose required policies decide a verdict each.
struct sampleCart {
  std::string_view productKind, billing;
};
constexpr sampleCart kOneTimeSupport{"support", "one_time"};
constexpr sampleCart kPhysical{"physical", "one_time"};
constexpr sampleCart kRecurringSupport{"support", "recurring"};

std::string modeWord(commerce::Mode mode) { return mode == commerce::Mode::Live ? "live" : "test"; }

base::Result<std::string> hexDigest(std::string_view bytes) {
  return base::encoding::EncodeHex(TM_TRY(base::crypto::Sha256(bytes)));
}

}  // namespace

std::vector<std::string> webhookEventTypes() {
  return {stripeWebhookEventTypes.begin(), stripeWebhookEventTypes.end()};
}

commerceReadinessView commerceReadiness(const base::Context& ctx, const RequestKit& kit,
                                        const storefront::Settings& settings, bool gatewayConfigured) {
  std::map<std::string, commerce::PolicySnapshot, std::less<>> byKind;
  auto resolves = [&](const sampleCart& cart) {
    commerce::ResolvedLine line;
    line.ProductKind = std::string(cart.productKind);
    line.Billing = std::string(cart.billing);
    auto policies = storefront::acceptedPoliciesForLines(ctx, kit, settings.Merchant, {line});
    if (!policies) return false;
    for (const commerce::PolicySnapshot& p : *policies) byKind[p.Kind] = p;
    return true;
  };
  const bool oneTime = resolves(kOneTimeSupport);
  const bool physical = resolves(kPhysical);
  const bool recurring = resolves(kRecurringSupport);

  commerceReadinessView out;
  for (const policyRow& row : kPolicyRows) {
    site::CommercePolicyStatusView view;
    view.Label = std::string(row.label);
    view.Purpose = std::string(row.purpose);
    view.CreateURL = "/admin/content/new/?kind=policy&policy=" + std::string(row.kind);
    if (const auto it = byKind.find(row.kind); it != byKind.end()) {
      view.Revision = it->second.Revision;
      view.URL = it->second.URL;
      view.Configured = !view.Revision.empty() && !view.URL.empty();
    }
    out.Policies.push_back(std::move(view));
  }
  out.Merchant = !base::text::TrimSpace(settings.Merchant.LegalName).empty() &&
                 !base::text::TrimSpace(settings.Merchant.Address).empty();
  const bool taxReady = settings.TaxMode == "disabled" || settings.TaxMode == "stripe";
  out.Base = gatewayConfigured && out.Merchant && taxReady && oneTime;
  out.Physical = out.Base && physical && !settings.ShippingRateIDs.empty();
  out.Recurring = out.Base && recurring;
  out.Live = out.Physical && out.Recurring;
  return out;
}

bool validCommerceCredentialChange(commerce::Mode mode, std::string_view secretKey, std::string_view webhookSecret,
                                   std::int64_t revision) {
  if (base::text::TrimSpace(secretKey) != secretKey || base::text::TrimSpace(webhookSecret) != webhookSecret) {
    return false;
  }
  if (revision < 0) return false;
  if (secretKey.size() < kMinSecretKeyBytes || secretKey.size() > kMaxSecretBytes) return false;
  if (webhookSecret.size() < kMinWebhookSecretBytes || webhookSecret.size() > kMaxSecretBytes) return false;
  if (!webhookSecret.starts_with(kWebhookSecretPrefix)) return false;
  const std::string word = modeWord(mode);
  if (!secretKey.starts_with("sk_" + word + "_") && !secretKey.starts_with("rk_" + word + "_")) return false;
  // The gateway is stricter than the forms above (a longer key of visible characters only);
  // a pair it would refuse is refused here, before an approval is spent on it.
  const commerce::Mode gatewayMode = mode == commerce::Mode::Live ? commerce::Mode::Live : commerce::Mode::Test;
  return commerce::stripe::CheckCredentials(secretKey, webhookSecret, gatewayMode).has_value();
}

base::Result<std::string> commerceCredentialBinding(std::string_view organizationID, std::string_view userID,
                                                    commerce::Mode mode, std::string_view secretKey,
                                                    std::string_view webhookSecret, std::int64_t revision) {
  const std::string apiDigest = TM_TRY(hexDigest(secretKey));
  const std::string webhookDigest = TM_TRY(hexDigest(webhookSecret));
  base::json::Writer out;
  out.BeginObject()
      .StringMember("version", kCredentialBindingVersion)
      .StringMember("organization_id", organizationID)
      .StringMember("user_id", userID)
      .StringMember("mode", commerce::String(mode))
      .StringMember("api_digest", apiDigest)
      .StringMember("webhook_digest", webhookDigest)
      .IntMember("revision", revision)
      .EndObject();
  return out.Take();
}

base::Result<commerceCredentialInput> readCommerceCredentialInput(const http::Request& r, std::size_t limit) {
  commerceCredentialInput in;
  TM_TRY(readBoundedJSON(r, limit, [&in](base::json::ObjectReader& body) {
    body.String("secret_key", in.secret_key)
        .String("webhook_secret", in.webhook_secret)
        .Int("revision", in.revision)
        .String("ceremony_token", in.ceremony_token)
        .Raw("credential", in.credential);
  }));
  return in;
}

bool BackOffice::adminCommerceSettings(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    kit_.methodNotAllowed(w, "GET, HEAD");
    return true;
  }
  auto staff = contentPrincipal(kit_, w, r, kCommerceConfigurePermission, true);
  if (!staff) return true;
  const platform::State& state = *kit_.platform();

  auto csrf = websec::CSRFToken(staff->sessionToken, kCommerceConfigurePurpose);
  if (!csrf) {
    kit_.internalError(w, csrf.error());
    return true;
  }
  auto status = state.StripeStatus(r.Context());
  if (!status) {
    kit_.internalError(w, status.error());
    return true;
  }
  const storefront::Settings& settings = commerceSettings();
  commerceReadinessView readiness = commerceReadiness(r.Context(), kit_, settings, status->Configured);

  site::CommerceSettingsView view;
  view.Page = kit_.pageViewFor("/admin/commerce/", "");
  view.CSRFToken = std::move(*csrf);
  view.PasskeyScriptURL = kit_.scripts().commerce.url;
  view.PasskeyScriptIntegrity = kit_.scripts().commerce.sri;
  view.Mode = status->Mode;
  view.Source = status->Source;
  if (!base::timefmt::IsZero(status->UpdatedAt)) view.Updated = site::humanAccountTime(status->UpdatedAt);
  view.WebhookURL = kit_.publicOrigin() + "/webhooks/stripe";
  view.WebhookAPIVersion = std::string(commerce::stripe::detail::kAPIVersion);
  view.WebhookEvents = webhookEventTypes();
  view.Revision = status->Revision;
  view.RuntimeConfigured = status->Configured;
  view.StoredConfigured = status->Revision > 0;
  view.KeyAvailable = state.Secrets != nullptr;
  view.MerchantLegalName = settings.Merchant.LegalName;
  view.MerchantOperatingName = settings.Merchant.OperatingName;
  view.MerchantAddress = settings.Merchant.Address;
  view.TaxMode = settings.TaxMode;
  view.ShippingRateCount = static_cast<int>(settings.ShippingRateIDs.size());
  view.Policies = std::move(readiness.Policies);
  view.MerchantReady = readiness.Merchant;
  view.BaseCheckoutReady = readiness.Base;
  view.PhysicalCheckoutReady = readiness.Physical;
  view.RecurringCheckoutReady = readiness.Recurring;
  view.LiveConfigurationReady = readiness.Live;

  auto page = rendered(site::CommerceSettingsPage(std::move(view)), "text/html; charset=utf-8", "private, no-store",
                       true);
  if (!page) {
    kit_.internalError(w, page.error());
    return true;
  }
  kit_.writeStatus(w, r, 200, *page);
  return true;
}

}  // namespace tavermoss::web::backoffice

// The commerce settings page and what it shares with the credential replacement: the
// approval's document and the body reader.
#include "internal/web/backoffice/commerce_settings.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "internal/commerceadmin/settings.h"
#include "internal/site/account.h"
#include "internal/site/commerce_settings.h"
#include "internal/web/backoffice/back_office.h"
#include "internal/web/commerce_kit.h"
#include "internal/web/staff_guards.h"
#include "web/commerce/stripe/api.h"
#include "web/websec/csrf.h"

#include <utility>

namespace tavermoss::web::backoffice {
namespace {

// Leads every binding document as its first member, so documents built with different values of
// this string never compare equal byte for byte.
constexpr std::string_view kCredentialBindingVersion = "ferrolin.commerce-credentials.v1";

// Hashes the raw bytes with SHA-256 and returns the digest as hex text. TM_TRY returns a hashing
// failure as this result's error. An empty input still gets a digest.
base::Result<std::string> hexDigest(std::string_view bytes) {
  return base::encoding::EncodeHex(TM_TRY(base::crypto::Sha256(bytes)));
}

}  // namespace

// Writes the members in a fixed order: version, organization, user, mode, the two digests and then
// the revision. Equal inputs therefore give equal text, so the finish step can rebuild the
// document from the body it receives and get the same bytes that begin approved. For example,
// revision 4 ends the text with "revision":4}.
base::Result<std::string> commerceCredentialBinding(std::string_view organizationID, std::string_view userID,
                                                    commerce::Mode mode, std::string_view secretKey,
                                                    std::string_view webhookSecret, std::int64_t revision) {
  // Both digests are made before anything is written. A failure from either returns early, and no
  // partial document is produced.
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

// The lambda names the only five members the reader takes. The credential member is kept as raw
// JSON text, not as a string. A failed read returns readBoundedJSON's error and drops the partly
// filled struct.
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

// Returns true on every path. When the guard refuses, contentPrincipal has already answered; the
// tests show 302 for anonymous users and 403 for users without the permission. Every later failure
// is answered with a 500.
bool BackOffice::adminCommerceSettings(http::ResponseWriter& w, http::Request& r) {
  auto staff = contentPrincipal(kit_, w, r, kCommerceConfigurePermission, true);
  if (!staff) return true;
  const platform::State& state = *kit_.platform();

  // The token is derived from the session token and the same purpose the credential steps check. A
  // token rendered into this page is therefore the one those POSTs accept.
  auto csrf = websec::CSRFToken(staff->sessionToken, kCommerceConfigurePurpose);
  if (!csrf) {
    kit_.internalError(w, csrf.error());
    return true;
  }
  // The status carries both the running gateway state and the stored revision. A failure to read
  // it ends the request before any view is built.
  auto status = state.StripeStatus(r.Context());
  if (!status) {
    kit_.internalError(w, status.error());
    return true;
  }
  const commerceadmin::Settings& settings = commerceSettings();
  // Readiness depends on whether the running gateway is configured. With no gateway, the merchant
  // row can be ready while every checkout flag is false.
  commerceadmin::CommerceReadinessView readiness = commerceReadiness(r.Context(), kit_, settings, status->Configured);

  site::CommerceSettingsView view;
  view.Page = kit_.pageViewFor("/admin/commerce/", "");
  view.CSRFToken = std::move(*csrf);
  view.PasskeyScriptURL = kit_.scripts().commerce.url;
  view.PasskeyScriptIntegrity = kit_.scripts().commerce.sri;
  view.Mode = status->Mode;
  view.Source = status->Source;
  // A zero UpdatedAt leaves Updated empty, and the page then omits its last-replaced row.
  if (!base::timefmt::IsZero(status->UpdatedAt)) view.Updated = site::humanAccountTime(status->UpdatedAt);
  view.WebhookURL = kit_.publicOrigin() + "/webhooks/stripe";
  view.WebhookAPIVersion = std::string(commerce::stripe::detail::kAPIVersion);
  view.WebhookEvents = commerceadmin::webhookEventTypes();
  view.Revision = status->Revision;
  view.RuntimeConfigured = status->Configured;
  // Runtime and stored state can differ. After a save the revision is above 0, but the running
  // gateway stays unconfigured until the platform is reopened.
  view.StoredConfigured = status->Revision > 0;
  // Without a sealing key the page renders no credential form.
  view.KeyAvailable = state.Secrets != nullptr;
  view.MerchantLegalName = settings.Merchant.LegalName;
  view.MerchantOperatingName = settings.Merchant.OperatingName;
  view.MerchantAddress = settings.Merchant.Address;
  view.TaxMode = settings.TaxMode;
  view.ShippingRateCount = static_cast<int>(settings.ShippingRateIDs.size());
  // The rows are moved out because the readiness value is not used after this loop. Their order is
  // kept as-is.
  for (commerceadmin::PolicyReadiness& p : readiness.Policies) {
    view.Policies.push_back({.Label = std::move(p.Label),
                             .Purpose = std::move(p.Purpose),
                             .Revision = std::move(p.Revision),
                             .URL = std::move(p.URL),
                             .CreateURL = std::move(p.CreateURL),
                             .Configured = p.Configured});
  }
  view.MerchantReady = readiness.Merchant;
  view.BaseCheckoutReady = readiness.Base;
  view.PhysicalCheckoutReady = readiness.Physical;
  view.RecurringCheckoutReady = readiness.Recurring;
  view.LiveConfigurationReady = readiness.Live;

  // A render failure becomes a 500. Otherwise the page is written with status 200.
  auto page =
      rendered(site::CommerceSettingsPage(std::move(view)), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error());
    return true;
  }
  kit_.writeStatus(w, r, 200, *page);
  return true;
}

}  // namespace tavermoss::web::backoffice

// The commerce settings endpoints of the editing API: the payment configuration with its
// readiness, the counts of the Stripe event inbox, and the replacement of the Stripe
// credentials. A key needs no passkey here: its scope and its user's capability authorize
// the call, and the stored revision the caller names guards the replacement.
#include "base/timefmt/timefmt.h"
#include "internal/commerceadmin/settings.h"
#include "internal/persistence/store.h"
#include "internal/web/commerce_kit.h"
#include "internal/web/editing.h"
#include "internal/web/editingapi/editing_api.h"
#include "web/commerce/mode.h"

#include <string>
#include <utility>

namespace tavermoss::web::editingapi {
namespace {

// A credentials body over this many bytes fails the bounded read; in the tests a secret key of
// about 4100 bytes is answered with 400.
constexpr std::size_t kMaxCredentialBodyBytes = 4096;
// Writes members in a fixed order, not sorted by name. operating_name is left out when it is
// empty, and accepted_policies is left out when the list has no entries.
void writeMerchant(base::json::Writer& out, const commerce::MerchantSnapshot& m) {
  out.BeginObject()
      .StringMember("legal_name", m.LegalName)
      .OmitEmptyString("operating_name", m.OperatingName)
      .StringMember("address", m.Address)
      .StringMember("terms_revision", m.TermsRevision)
      .StringMember("privacy_revision", m.PrivacyRevision)
      .StringMember("refund_revision", m.RefundRevision);
  if (!m.AcceptedPolicies.empty()) {
    out.Key("accepted_policies").BeginArray();
    for (const commerce::PolicySnapshot& p : m.AcceptedPolicies) {
      out.BeginObject()
          .StringMember("kind", p.Kind)
          .StringMember("revision", p.Revision)
          .StringMember("url", p.URL)
          .EndObject();
    }
    out.EndArray();
  }
  out.EndObject();
}

// Keys follow the readiness view's capitalized field names: the Policies array first, then the
// five readiness flags.
void writeReadiness(base::json::Writer& out, const commerceadmin::CommerceReadinessView& v) {
  out.BeginObject().Key("Policies").BeginArray();
  for (const commerceadmin::PolicyReadiness& p : v.Policies) {
    out.BeginObject()
        .StringMember("Label", p.Label)
        .StringMember("Purpose", p.Purpose)
        .StringMember("Revision", p.Revision)
        .StringMember("URL", p.URL)
        .StringMember("CreateURL", p.CreateURL)
        .BoolMember("Configured", p.Configured)
        .EndObject();
  }
  out.EndArray()
      .BoolMember("Merchant", v.Merchant)
      .BoolMember("Base", v.Base)
      .BoolMember("Physical", v.Physical)
      .BoolMember("Recurring", v.Recurring)
      .BoolMember("Live", v.Live)
      .EndObject();
}

// Writes only the mode, source, configured flag, revision and update time, never either secret. A
// credential that was never saved shows revision 0 and the zero time from replyTime.
void writeCredentialStatus(base::json::Writer& out, const platform::StripeCredentialStatus& s) {
  out.BeginObject()
      .StringMember("Mode", s.Mode)
      .StringMember("Source", s.Source)
      .BoolMember("Configured", s.Configured)
      .IntMember("Revision", s.Revision)
      .StringMember("UpdatedAt", replyTime(s.UpdatedAt))
      .EndObject();
}

// The fields start empty and zero before the body is read into them.
struct credentialInput {
  std::string mode{}, secretKey{}, webhookSecret{};
  std::int64_t revision = 0;
};

}  // namespace

// With no settings attached, this returns a function-local static empty Settings, so callers
// always get a valid reference that lives for the whole program.
const commerceadmin::Settings& EditingAPI::commerceSettings() const {
  static const commerceadmin::Settings none{};
  return commerceSettings_ != nullptr ? *commerceSettings_ : none;
}

void EditingAPI::apiCommerceStatus(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey&,
                                   std::string_view) {
  const platform::State& state = *kit_.platform();
  auto status = state.StripeStatus(r.Context());
  if (!status) {
    kit_.internalError(w, status.error());
    return;
  }
  const commerceadmin::Settings& settings = commerceSettings();
  // Readiness is worked out from the settings together with whether the stored Stripe credentials
  // count as configured.
  const commerceadmin::CommerceReadinessView readiness =
      commerceReadiness(r.Context(), kit_, settings, status->Configured);

  // The members in lexical order of their keys.
  base::json::Writer out;
  // The top-level keys are in this order: merchant, readiness, stripe, tax_mode, webhook_events,
  // webhook_url.
  out.BeginObject().Key("merchant");
  writeMerchant(out, settings.Merchant);
  out.Key("readiness");
  writeReadiness(out, readiness);
  out.Key("stripe");
  writeCredentialStatus(out, *status);
  // The webhook URL is the public origin plus "/webhooks/stripe".
  out.StringMember("tax_mode", settings.TaxMode)
      .Key("webhook_events")
      .StringList(commerceadmin::webhookEventTypes())
      .StringMember("webhook_url", kit_.publicOrigin() + "/webhooks/stripe")
      .EndObject();
  editingJSON(w, 200, out);
}

void EditingAPI::apiCommerceReconciliation(http::ResponseWriter& w, const http::Request& r,
                                           const persistence::EditingKey&, std::string_view) {
  const platform::State& state = *kit_.platform();
  // A missing commerce store is answered here as an internal error (500), not as the 503 the
  // catalog endpoints use.
  if (state.CommerceStore == nullptr) {
    kit_.internalError(w, base::NewError("web: commerce store unavailable"));
    return;
  }
  auto summary = state.CommerceStore->StripeReconciliationSummary(r.Context());
  if (!summary) {
    kit_.internalError(w, summary.error());
    return;
  }
  base::json::Writer out;
  out.BeginObject()
      .IntMember("Received", summary->Received)
      .IntMember("Pending", summary->Pending)
      .IntMember("Succeeded", summary->Succeeded)
      .IntMember("Failed", summary->Failed)
      .StringMember("OldestPending", replyTime(summary->OldestPending))
      .EndObject();
  editingJSON(w, 200, out);
}

void EditingAPI::apiCommerceCredentials(http::ResponseWriter& w, const http::Request& r,
                                        const persistence::EditingKey& key, std::string_view) {
  const platform::State& state = *kit_.platform();
  credentialInput in;
  // Any failure to read the body is answered with the same 400. The tests show this for an
  // oversized body, an unknown member and a Content-Type with a charset.
  auto read = readBoundedJSON(r, kMaxCredentialBodyBytes, [&in](base::json::ObjectReader& body) {
    body.String("mode", in.mode)
        .String("secret_key", in.secretKey)
        .String("webhook_secret", in.webhookSecret)
        .Int("revision", in.revision);
  });
  if (!read) {
    editingError(w, 400, "invalid_input", "Invalid configuration fields.");
    return;
  }
  const commerce::Mode mode = kit_.commerceMode();
  // The mode must equal the deployed mode's name exactly, so "TEST" fails in test mode. A disabled
  // deployment refuses every request, even one that names "disabled".
  if (mode == commerce::Mode::Disabled || in.mode != commerce::String(mode)) {
    editingError(w, 409, "mode_mismatch", "The requested mode must match the deployed Stripe mode.");
    return;
  }
  // In the tests, a key that is too short, a live key in test mode and a negative revision are
  // each refused here with 422.
  if (!commerceadmin::validCommerceCredentialChange(mode, in.secretKey, in.webhookSecret, in.revision)) {
    editingError(w, 422, "invalid_input", "Invalid Stripe credentials for the configured mode.");
    return;
  }
  // The audit record is built before anything is saved and is passed along with the credentials.
  // If it cannot be built, the call stops with a 500 and nothing is stored.
  auto audit = commerceadmin::credentialReplacementAudit(kit_.clock(), kit_.random(), state.HomeOrganizationID,
                                                         {.UserID = key.UserID, .EditingKeyID = key.ID}, mode);
  if (!audit) {
    kit_.internalError(w, audit.error());
    return;
  }
  auto saved =
      state.SaveStripeCredentials(r.Context(), key.UserID, in.secretKey, in.webhookSecret, in.revision, *audit);
  if (!saved) {
    // The save is refused when the stored revision no longer matches in.revision, for example when
    // a caller sends revision 0 again after a save has already made it 1.
    if (saved.error().Is(persistence::ErrSettingRevisionConflict)) {
      editingError(w, 409, "revision_conflict", "Configuration changed. Read its current revision before saving.");
      return;
    }
    // Only the user ID and the error are logged, not the submitted secrets.
    kit_.logger().Warn("save encrypted commerce credentials", {{"user_id", key.UserID}, {"error", saved.error()}});
    // In the tests this is the answer when no sealing key is configured.
    editingError(w, 422, "configuration_unavailable", "Credentials were not saved. Check server configuration.");
    return;
  }
  base::json::Writer out;
  // The answer is the revision the caller sent plus one (0 becomes 1), which is the value the next
  // save must name. restart_required is always true on success.
  out.BeginObject()
      .BoolMember("restart_required", true)
      .IntMember("revision", in.revision + 1)
      .BoolMember("saved", true)
      .EndObject();
  editingJSON(w, 200, out);
}

}  // namespace tavermoss::web::editingapi

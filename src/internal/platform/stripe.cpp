/*
 * Converts the payment credentials to and from the JSON document they are sealed as, reports the
 * current mode's credential status, and saves new credentials. SaveStripeCredentials first checks
 * the audit event and trims the pair. It then has a throwaway gateway client accept the pair,
 * encodes it, seals it under the mode's setting name, and passes nonce, ciphertext and expected
 * revision to the application store together with the audit. decodeStripeCredentials is the strict
 * reverse for a document read back and unsealed.
 */
#include "internal/platform/state.h"

#include "base/json/json.h"
#include "base/text/text.h"
#include "web/commerce/stripe/client.h"

namespace tavermoss::platform {
namespace {

base::Error invalidCredentials() { return base::NewError("platform: sealed Stripe credentials are invalid"); }

// True only for text that is non-empty and unchanged by trimming: "sk" passes, while " sk" and ""
// fail.
bool trimmedNonEmpty(std::string_view s) { return !s.empty() && base::text::TrimSpace(s) == s; }

}  // namespace

base::Result<StripeCredentials> decodeStripeCredentials(std::string_view clear) {
  auto doc = base::json::Parse(clear);
  if (!doc) return invalidCredentials();
  StripeCredentials c;
  auto reader = doc->Object();
  reader.String("secret_key", c.SecretKey).String("webhook_secret", c.WebhookSecret);
  // Finish reports whether the object was read as expected, and any failure becomes the same
  // generic error as a parse failure.
  if (!reader.Finish()) return invalidCredentials();
  if (!trimmedNonEmpty(c.SecretKey) || !trimmedNonEmpty(c.WebhookSecret)) return invalidCredentials();
  return c;
}

base::Result<std::string> encodeStripeCredentials(const StripeCredentials& credentials) {
  base::json::Writer w;
  w.BeginObject()
      .StringMember("secret_key", credentials.SecretKey)
      .StringMember("webhook_secret", credentials.WebhookSecret)
      .EndObject();
  return w.Take();
}

base::Result<StripeCredentialStatus> State::StripeStatus(const base::Context& ctx) const {
  if (!AppStore) return base::NewError("platform: application store unavailable");
  StripeCredentialStatus status;
  status.Mode = std::string(commerce::String(commerceMode_));
  status.Source = stripeSource_;
  status.Configured = Stripe != nullptr;
  // The sealed-setting read happens only in test or live mode, so disabled mode reports a revision
  // of 0 and the zero time.
  if (commerceMode_ == commerce::Mode::Test || commerceMode_ == commerce::Mode::Live) {
    auto setting = AppStore->SealedSetting(ctx, stripeSettingName(commerceMode_));
    if (!setting) return setting.error();
    status.Revision = setting->Revision;
    status.UpdatedAt = setting->UpdatedAt;
  }
  return status;
}

base::Result<void> State::SaveStripeCredentials(const base::Context& ctx, std::string_view actorUserID,
                                                std::string_view secretKey, std::string_view webhookSecret,
                                                std::int64_t expectedRevision,
                                                const persistence::AuditEvent& audit) const {
  // A negative revision is refused here, because 0 already stands for "none stored yet".
  if (!AppStore || !Secrets || commerceMode_ == commerce::Mode::Disabled || expectedRevision < 0) {
    return base::NewError("platform: encrypted Stripe configuration is unavailable");
  }
  const std::string name = stripeSettingName(commerceMode_);
  // The audit must name this actor, the home organization, the credential action and resource
  // type, this mode's setting name, and a non-zero time, which also becomes the setting's
  // UpdatedAt.
  if (audit.ActorUserID != actorUserID || audit.OrganizationID != HomeOrganizationID ||
      audit.Action != kCredentialAuditAction || audit.ResourceType != kCredentialAuditResourceType ||
      audit.ResourceID != name || audit.CreatedAt == base::Time{}) {
    return base::NewError("platform: invalid Stripe credential audit");
  }

  // Trimming happens before the proof and before sealing, so " sk " is stored as "sk" and later
  // passes decode's white-space check.
  const StripeCredentials credentials{std::string(base::text::TrimSpace(secretKey)),
                                      std::string(base::text::TrimSpace(webhookSecret))};
  // The gateway's own checks prove the pair fits this mode and origin before anything is
  // stored; the client made for that is not kept.
  auto proof = commerce::stripe::New(commerce::stripe::Config{
      .SecretKey = credentials.SecretKey,
      .WebhookSecret = credentials.WebhookSecret,
      .Mode = commerceMode_,
      .PublicOrigin = publicOrigin_,
  });
  if (!proof) return proof.error();

  // TM_TRY returns the error at once, so nothing is sealed or stored after an encoding or sealing
  // failure.
  const std::string document = TM_TRY(encodeStripeCredentials(credentials));
  const secureconfig::SealedValue sealed = TM_TRY(Secrets->Seal(name, document));

  persistence::SealedSetting setting;
  setting.Name = name;
  setting.UpdatedByUserID = std::string(actorUserID);
  setting.Nonce = sealed.Nonce;
  setting.Ciphertext = sealed.Ciphertext;
  // The revision is not chosen here, because the store receives expectedRevision separately, and a
  // stale value is its revision conflict.
  setting.Revision = 0;
  setting.UpdatedAt = audit.CreatedAt;
  return AppStore->SetSealedSetting(ctx, expectedRevision, setting, audit);
}

}  // namespace tavermoss::platform

// Replacing the Stripe credentials of the deployed payment mode under passkey approval.
// Begin checks the new pair and starts an approval bound to the digests of both secrets and
// to the stored revision the page showed; finish takes the pair again, rebuilds the same
// document (so only the approved pair and revision can be saved) and stores the pair sealed,
// with its audit event, under that revision. The running gateway keeps its credentials until
// the next start.
//
// Every refusal after the guard is the same 400, and no answer or log line carries a secret
// or a digest of one.
#include "base/json/json.h"
#include "internal/commerceadmin/settings.h"
#include "internal/persistence/store.h"
#include "internal/web/approval.h"
#include "internal/web/backoffice/back_office.h"
#include "internal/web/backoffice/commerce_settings.h"
#include "internal/web/staff_guards.h"
#include "web/commerce/mode.h"

#include <string>
#include <utility>

namespace tavermoss::web::backoffice {

const commerceadmin::Settings& BackOffice::commerceSettings() const {
  static const commerceadmin::Settings none{};
  return commerceSettings_ != nullptr ? *commerceSettings_ : none;
}

bool BackOffice::adminCommerceCredentialsBegin(http::ResponseWriter& w, http::Request& r) {
  commerceCredentials(w, r, false);
  return true;
}

bool BackOffice::adminCommerceCredentialsFinish(http::ResponseWriter& w, http::Request& r) {
  commerceCredentials(w, r, true);
  return true;
}

void BackOffice::commerceCredentials(http::ResponseWriter& w, http::Request& r, bool finish) {
  auto staff = contentMutationPrincipal(kit_, w, r, kCommerceConfigurePermission, kCommerceConfigurePurpose);
  if (!staff) return;
  const platform::State& state = *kit_.platform();
  const std::string& userID = staff->principal.User.ID;

  auto in = readCommerceCredentialInput(r, finish ? kMaxCredentialFinishBytes : kMaxCredentialBeginBytes);
  if (!in) {
    kit_.passkeyBadRequest(w);
    return;
  }
  const commerce::Mode mode = kit_.commerceMode();
  if (!commerceadmin::validCommerceCredentialChange(mode, in->secret_key, in->webhook_secret, in->revision)) {
    kit_.passkeyBadRequest(w);
    return;
  }
  // Without a sealing key (or without payments) the save cannot succeed: refuse before a
  // passkey ceremony is spent on it.
  if (state.Secrets == nullptr || state.AppStore == nullptr || state.Passkeys == nullptr ||
      mode == commerce::Mode::Disabled) {
    kit_.passkeyBadRequest(w);
    return;
  }
  auto document = commerceCredentialBinding(state.HomeOrganizationID, userID, mode, in->secret_key, in->webhook_secret,
                                            in->revision);
  if (!document) {
    kit_.internalError(w, document.error());
    return;
  }

  const ApprovalLog log{.finish = "finish commerce credential approval",
                        .clone = "commerce credential approval authenticator clone signal"};
  if (!finish) {
    beginApproval(kit_, w, r, userID, *document, {.refusal = "begin commerce credential approval"}, log);
    return;
  }

  auto answer = approvalAnswerOf(in->ceremony_token, in->credential);
  if (!answer) {
    kit_.passkeyBadRequest(w);
    return;
  }
  if (!finishApproval(kit_, w, r, *answer, userID, *document, log)) {
    return;
  }

  auto audit = commerceadmin::credentialReplacementAudit(kit_.clock(), kit_.random(), state.HomeOrganizationID,
                                                         {.UserID = userID}, mode);
  if (!audit) {
    kit_.internalError(w, audit.error());
    return;
  }
  auto saved =
      state.SaveStripeCredentials(r.Context(), userID, in->secret_key, in->webhook_secret, in->revision, *audit);
  if (!saved) {
    if (saved.error().Is(persistence::ErrSettingRevisionConflict)) {
      w.Header().Set("Cache-Control", "no-store");
      http::WriteError(w, "commerce settings changed; reload and try again", 409);
      return;
    }
    kit_.logger().Warn("save encrypted commerce credentials", {{"user_id", userID}, {"error", saved.error()}});
    kit_.passkeyBadRequest(w);
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

}  // namespace tavermoss::web::backoffice

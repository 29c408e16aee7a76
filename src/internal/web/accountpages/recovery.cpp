// The two ways back into an account whose passkey is lost: self-service recovery with the
// password and one recovery code, and recovery an owner authorized after human review.
// Both end with a new passkey and new recovery codes, and neither signs the person in.
#include "internal/web/accountpages/account_pages.h"

#include "base/json/json.h"
#include "base/text/text.h"

#include "web/auth/auth.h"
#include "web/authhttp/passkey.h"
#include "web/authrecovery/authrecovery.h"
#include "web/authrecovery/service.h"
#include <boost/json/serialize.hpp>

namespace tavermoss::web::accountpages {
namespace {

constexpr std::size_t kBeginLimit = 8192;
// 192 KiB leaves 32 KiB over the 160 KiB credential limit for the grant, ceremony, password and
// confirmation fields, so a credential at the maximum can still be read.
constexpr std::size_t kAssistedFinishLimit = 196608;
constexpr std::size_t kMaxCredentialBytes = 163840;

// Shown when the form cannot be parsed or its CSRF token fails, and the typed email is not echoed
// back.
constexpr std::string_view kRecoveryExpired = "The recovery request was not accepted. Reload and try again.";
// One message for every refused combination, so the page never says which of the three was wrong.
constexpr std::string_view kRecoveryRefused = "The email, password, or recovery code was not accepted.";

bool isGetOrHead(const http::Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

// A refusal of what the person typed, as opposed to a failure of the service itself.
bool credentialRefusal(const base::Error& err) {
  // Only these four errors count as the person's mistake; any other Begin failure is logged as a
  // service fault.
  return err.Is(auth::ErrInvalidCredentials) || err.Is(auth::ErrAccountNotActive) || err.Is(auth::ErrUserNotFound) ||
         err.Is(authrecovery::ErrRecoveryCodeNotFound);
}

}  // namespace

void AccountPages::recoveryForm(http::ResponseWriter& w, const http::Request& r, int status, std::string error,
                                std::string email) {
  // The token is issued through the writer as well as the request; if issuing fails, the reply is
  // a 500 and no form is shown.
  auto token = kit_.anonymousCSRF(w, r, "recovery-start");
  if (!token) {
    kit_.internalError(w, token.error());
    return;
  }
  site::AccountView v = viewFor("/recover/", "Recover your account",
                                "Your password and one printable recovery code let you enroll a replacement passkey.");
  v.CSRFToken = std::move(*token);
  v.RecoveryStart = true;
  v.Error = std::move(error);
  v.Email = std::move(email);
  accountPage(w, r, status, std::move(v));
}

bool AccountPages::recoverAccount(http::ResponseWriter& w, http::Request& r) {
  if (isGetOrHead(r)) {
    recoveryForm(w, r, 200, "", "");
    return true;
  }
  // A POST: the row admits no other method.
  if (!kit_.allowCredentialAttempt(r)) {
    http::WriteError(w, "too many attempts", 429);
    return true;
  }
  if (!kit_.parseForm(w, r) || !kit_.verifyAnonymousCSRF(r, "recovery-start", r.PostFormValue("csrf_token"))) {
    recoveryForm(w, r, 400, std::string(kRecoveryExpired), "");
    return true;
  }
  const std::string email = r.PostFormValue("email");
  // Result needs a value at declaration; the placeholder error is always replaced inside the block
  // unless the slot cannot be had.
  base::Result<authrecovery::BegunRecovery> begun = base::NewError("web: no hashing slot");
  {
    // The slot is held only for Begin and released at the end of the block, before the cookie and
    // redirect; if it cannot be obtained the reply is 408.
    auto slot = kit_.acquireArgon(r.Context());
    if (!slot) {
      http::WriteError(w, "request cancelled", 408);
      return true;
    }
    begun = kit_.platform()->Recovery->Begin(r.Context(), email, r.PostFormValue("password"),
                                             r.PostFormValue("recovery_code"));
  }
  if (!begun) {
    // The person sees one answer whatever was refused; a failure of the service itself is
    // kept for the operator.
    if (!credentialRefusal(begun.error())) {
      kit_.logger().Error("account recovery failed", {{"error", begun.error()}});
    }
    // The typed email is kept in the form so the person need only retype the password and code.
    recoveryForm(w, r, 401, std::string(kRecoveryRefused), email);
    return true;
  }
  // The code is spent and every session ended by now: a grant that cannot reach the
  // browser is a fault of ours, not of what the person typed.
  if (auto set = setRecoveryCookie(w, begun->GrantToken, kit_.clock().Now()); !set) {
    kit_.internalError(w, set.error());
    return true;
  }
  kit_.redirectAfterPost(w, "/recover/passkey/");
  return true;
}

bool AccountPages::recoveryPasskey(http::ResponseWriter& w, http::Request& r) {
  // Without a valid recovery grant the visitor is sent back to start recovery instead of seeing
  // the passkey page.
  if (!recoveryGrant(r)) {
    kit_.redirectTemporary(w, "/recover/");
    return true;
  }
  anonymousPasskeyPage(w, r, "recovery-passkey",
                       viewFor("/recover/passkey/", "Replace your passkey",
                               "The restricted recovery grant can create one replacement passkey and a new set of "
                               "recovery codes."),
                       &site::AccountView::RecoveryPasskey);
  return true;
}

bool AccountPages::recoveryPasskeyBegin(http::ResponseWriter& w, http::Request& r) {
  const auto grant = recoveryPasskeyRequest(r);
  if (!grant) {
    kit_.passkeyUnauthorized(w);
    return true;
  }
  std::string label;
  // Only a label is read, and the body is capped at 8 KiB.
  if (!readBoundedJSON(r, kBeginLimit, [&](base::json::ObjectReader& o) { o.String("label", label); })) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  auto begun = kit_.platform()->Recovery->BeginPasskey(r.Context(), *grant, label);
  return answerPasskeyBegin(w, begun, "begin passkey recovery");
}

void AccountPages::writeRecoveryCodes(http::ResponseWriter& w, const std::vector<std::string>& codes,
                                      bool clearCookie) {
  // The body has the form {"recovery_codes":[...]} with the codes in the order given.
  boost::json::array list;
  for (const std::string& code : codes) list.emplace_back(code);
  const std::string body = boost::json::serialize(boost::json::object{{"recovery_codes", std::move(list)}});
  // The cookie and headers must be set before WriteHeader; once the 200 is sent, a failed write
  // can only be logged.
  if (clearCookie) clearRecoveryCookie(w);
  http::Header& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (auto written = w.Write(body); !written) {
    kit_.logger().Warn("write response", {{"path", "recovery codes"}, {"error", written.error()}});
  }
}

bool AccountPages::recoveryPasskeyFinish(http::ResponseWriter& w, http::Request& r) {
  const auto grant = recoveryPasskeyRequest(r);
  if (!grant) {
    kit_.passkeyUnauthorized(w);
    return true;
  }
  auto finish = authhttp::ReadPasskeyFinish(r);
  if (!finish) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  auto recovered =
      kit_.platform()->Recovery->FinishPasskey(r.Context(), *grant, finish->CeremonyToken, finish->Credential);
  if (!recovered) {
    kit_.logger().Warn("finish passkey recovery", {{"error", recovered.error()}});
    kit_.passkeyBadRequest(w);
    return true;
  }
  // The grant came from the recovery cookie, so it is cleared once the new passkey and codes
  // exist; assisted recovery passes false because its grant travels in the body.
  writeRecoveryCodes(w, recovered->Codes, true);
  return true;
}

bool AccountPages::assistedRecovery(http::ResponseWriter& w, http::Request& r) {
  anonymousPasskeyPage(w, r, "assisted-recovery",
                       viewFor("/recover/assisted/", "Complete reviewed account recovery",
                               "Your password, passkey and recovery codes are replaced as a home-organization owner "
                               "authorized after human review."),
                       &site::AccountView::AssistedRecovery);
  return true;
}

bool AccountPages::assistedRecoveryBegin(http::ResponseWriter& w, http::Request& r) {
  std::string grant, label;
  // The grant comes from the body and must pass validAssistedGrantToken before the service is
  // called.
  if (!readBoundedJSON(r, kBeginLimit,
                       [&](base::json::ObjectReader& o) { o.String("grant_token", grant).String("label", label); }) ||
      !validAssistedGrantToken(grant)) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  auto begun = kit_.platform()->Recovery->BeginAssistedPasskey(r.Context(), grant, label);
  return answerPasskeyBegin(w, begun, "begin assisted account recovery");
}

bool AccountPages::assistedRecoveryFinish(http::ResponseWriter& w, http::Request& r) {
  std::string grant, ceremony, password, confirmation, credential;
  if (!readBoundedJSON(r, kAssistedFinishLimit, [&](base::json::ObjectReader& o) {
        o.String("grant_token", grant)
            .String("ceremony_token", ceremony)
            .String("password", password)
            .String("password_confirmation", confirmation)
            .Raw("credential", credential);
      })) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  // Trimming comes before the length checks; the password is not trimmed, so surrounding spaces
  // count toward its 12 to 1024 bytes and must match the confirmation exactly.
  ceremony = std::string(base::text::TrimSpace(ceremony));
  credential = std::string(base::text::TrimSpace(credential));
  // Ceremony tokens must be 32 to 128 bytes, and the credential must be non-empty, valid JSON of
  // at most 160 KiB.
  if (!validAssistedGrantToken(grant) || ceremony.size() < 32 || ceremony.size() > 128 || password.size() < 12 ||
      password.size() > 1024 || password != confirmation || credential.empty() ||
      credential.size() > kMaxCredentialBytes || !base::json::Valid(credential)) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  base::Result<authrecovery::Recovered> recovered = base::NewError("web: no hashing slot");
  {
    auto slot = kit_.acquireArgon(r.Context());
    // Unlike self-service recovery, a missing hashing slot here is answered with the same 400 as
    // every other failure.
    if (!slot) {
      kit_.passkeyBadRequest(w);
      return true;
    }
    recovered = kit_.platform()->Recovery->FinishAssistedRecovery(r.Context(), grant, ceremony, password, credential);
  }
  // Service errors are only logged, and the client gets the generic bad-request reply whatever the
  // cause.
  if (!recovered) {
    kit_.logger().Warn("finish assisted account recovery", {{"error", recovered.error()}});
    kit_.passkeyBadRequest(w);
    return true;
  }
  writeRecoveryCodes(w, recovered->Codes, false);
  return true;
}

}  // namespace tavermoss::web::accountpages

// The signed-in person's own pages and the two ways of adding a passkey: the security page
// with its enrollment calls, and the first owner's one-time enrollment link.
#include "internal/web/accountpages/account_pages.h"

#include "base/json/json.h"
#include "web/auth/service.h"
#include "web/authhttp/cookie.h"
#include "web/authhttp/csrf.h"
#include "web/authhttp/passkey.h"
#include "web/authwebauthn/service.h"

#include <chrono>

namespace tavermoss::web::accountpages {
namespace {

// Byte cap on the JSON body of both begin endpoints, handed to readBoundedJSON.
constexpr std::size_t kBeginLimit = 8192;
// Lifetime of the session issued once a bootstrap enrollment finishes.
constexpr std::chrono::hours kSessionLifetime{12};

}  // namespace

// Without a session the visitor is sent to the login page; returning true marks the request as
// handled either way.
bool AccountPages::account(http::ResponseWriter& w, http::Request& r) {
  auto session = signedIn(r);
  if (!session) {
    kit_.redirectTemporary(w, "/login/");
    return true;
  }
  const auth::User& user = session->second.User;
  site::AccountView v =
      viewFor("/account/", "My account", "Manage your local identity, security, billing and purchase records.");
  v.SignedIn = true;
  v.Email = user.Email;
  v.Username = user.Username;
  v.DisplayName = user.DisplayName;
  // A "?logout=failed" query shows a notice on the page rather than changing the status.
  if (r.Query().Get("logout") == "failed") {
    v.Error = "Sign out could not be verified. Please try again from this account page.";
  }
  // The admin link is looked up only when a home organization is configured; a lookup error ends
  // in an internal error, and an empty URL leaves CanAdmin false.
  if (!kit_.platform()->HomeOrganizationID.empty()) {
    auto admin = kit_.accountAdminURL(r.Context(), user.ID);
    if (!admin) {
      kit_.internalError(w, admin.error());
      return true;
    }
    v.AdminURL = std::move(*admin);
    v.CanAdmin = !v.AdminURL.empty();
  }
  accountPage(w, r, 200, std::move(v));
  return true;
}

bool AccountPages::accountSecurity(http::ResponseWriter& w, http::Request& r) {
  auto session = signedIn(r);
  if (!session) {
    kit_.redirectTemporary(w, "/login/");
    return true;
  }
  const authwebauthn::Service& passkeys = *kit_.platform()->Passkeys;
  auto summaries = passkeys.CredentialSummaries(r.Context(), session->second.User.ID);
  if (!summaries) {
    kit_.internalError(w, summaries.error());
    return true;
  }
  // The CSRF token is derived from session->first and the "passkey-enroll" purpose, and goes into
  // the view next to the passkey script.
  auto token = authhttp::CSRFToken(session->first, "passkey-enroll");
  if (!token) {
    kit_.internalError(w, token.error());
    return true;
  }
  site::AccountView v = viewFor(r.Path(), "Security and passkeys",
                                "Your password stays available for ordinary use, while passkeys give "
                                "phishing-resistant approval of privileged operations.");
  v.SignedIn = true;
  v.CSRFToken = std::move(*token);
  for (const authwebauthn::CredentialSummary& s : *summaries) {
    site::PasskeyView p{
        .Label = s.Label, .Created = site::humanAccountTime(s.CreatedAt), .LastUsed = {}, .HasLastUsedDate = false};
    // A zero base::Time marks a passkey that was never used, leaving LastUsed empty and
    // HasLastUsedDate false.
    if (s.LastUsedAt != base::Time{}) {
      p.LastUsed = site::humanAccountTime(s.LastUsedAt);
      p.HasLastUsedDate = true;
    }
    v.Passkeys.push_back(std::move(p));
  }
  // The required count and the passkey script are added last, once every failure path has been
  // passed.
  v.PasskeyRequiredCount = passkeys.RequiredCredentialCount();
  withPasskeyScript(v);
  accountPage(w, r, 200, std::move(v));
  return true;
}

// Serves the anonymous bootstrap page; the enrollment token is not in this request but arrives
// later in the begin call's JSON body.
bool AccountPages::bootstrapPasskeyEnrollment(http::ResponseWriter& w, http::Request& r) {
  anonymousPasskeyPage(w, r, "passkey-bootstrap",
                       viewFor(r.Path(), "Enroll your owner passkey",
                               "Complete the single-use owner enrollment without sending its secret in the page "
                               "request."),
                       &site::AccountView::PasskeyBootstrap);
  return true;
}

// Reads enrollment_token and label from a JSON body of at most kBeginLimit bytes; a body
// readBoundedJSON rejects gets the passkey bad-request answer.
bool AccountPages::bootstrapPasskeyEnrollmentBegin(http::ResponseWriter& w, http::Request& r) {
  std::string enrollment, label;
  if (!readBoundedJSON(r, kBeginLimit, [&](base::json::ObjectReader& o) {
        o.String("enrollment_token", enrollment).String("label", label);
      })) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  // The service spends the token here, whether or not the ceremony is ever finished.
  auto begun = kit_.platform()->Passkeys->BeginEnrollment(r.Context(), enrollment, label);
  return answerPasskeyBegin(w, begun, "begin root-local passkey enrollment");
}

// Completes a bootstrap ceremony and signs the owner in: the user comes from the stored
// credential, a 12-hour session is issued, and 204 with no-store confirms it.
bool AccountPages::bootstrapPasskeyEnrollmentFinish(http::ResponseWriter& w, http::Request& r) {
  auto finish = authhttp::ReadPasskeyFinish(r);
  if (!finish) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  auto credential =
      kit_.platform()->Passkeys->FinishRegistration(r.Context(), finish->CeremonyToken, finish->Credential);
  if (!credential) {
    kit_.logger().Warn("finish root-local passkey enrollment", {{"error", credential.error()}});
    kit_.passkeyBadRequest(w);
    return true;
  }
  auto issued = kit_.platform()->Auth->IssueSession(r.Context(), credential->UserID, kSessionLifetime);
  if (!issued) {
    kit_.internalError(w, issued.error());
    return true;
  }
  // When setSession reports failure the method stops here, so no 204 follows.
  if (!setSession(w, issued->Token)) return true;
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
  return true;
}

// Enrollment for a signed-in user: an empty result from passkeyRequest ends the request with no
// further writes from this method, and label is the only field read.
bool AccountPages::passkeyEnrollmentBegin(http::ResponseWriter& w, http::Request& r) {
  auto session = passkeyRequest(w, r);
  if (!session) return true;
  std::string label;
  if (!readBoundedJSON(r, kBeginLimit, [&](base::json::ObjectReader& o) { o.String("label", label); })) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  const std::string& userID = session->second.User.ID;
  auto begun = kit_.platform()->Passkeys->BeginRegistration(r.Context(), userID, label);
  if (!begun) {
    kit_.logger().Warn("begin passkey enrollment", {{"user_id", userID}, {"error", begun.error()}});
    kit_.passkeyBadRequest(w);
    return true;
  }
  // A failure to write the begin options turns into an internal error.
  if (auto written = authhttp::WritePasskeyBegin(w, *begun); !written) kit_.internalError(w, written.error());
  return true;
}

// Unlike the bootstrap finish, the signed-in user's ID is passed along with the ceremony token and
// no new session is issued; success is a bare 204.
bool AccountPages::passkeyEnrollmentFinish(http::ResponseWriter& w, http::Request& r) {
  auto session = passkeyRequest(w, r);
  if (!session) return true;
  auto finish = authhttp::ReadPasskeyFinish(r);
  if (!finish) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  const std::string& userID = session->second.User.ID;
  auto credential = kit_.platform()->Passkeys->FinishRegistrationForUser(r.Context(), finish->CeremonyToken, userID,
                                                                         finish->Credential);
  if (!credential) {
    kit_.logger().Warn("finish passkey enrollment", {{"user_id", userID}, {"error", credential.error()}});
    kit_.passkeyBadRequest(w);
    return true;
  }
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
  return true;
}

}  // namespace tavermoss::web::accountpages

// The join page and the acceptance of an invitation. The page never sees the invitation
// secret: it travels in the address fragment, which browsers do not send, and the page
// script posts it to the acceptance call once the visitor is signed in.
#include "internal/invitations/invitations.h"
#include "internal/site/invitations.h"
#include "internal/web/accountpages/account_pages.h"
#include "web/authhttp/csrf.h"
#include "web/organizations/service.h"
#include "web/websec/origin.h"

#include <string>
#include <utility>

namespace tavermoss::web::accountpages {
namespace {

constexpr std::string_view kAcceptPurpose = "invitation-accept";
// The largest acceptance body.
constexpr std::size_t kInvitationAcceptBytes = 1024;

}  // namespace

bool AccountPages::joinInvitation(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    kit_.methodNotAllowed(w, "GET, HEAD");
    return true;
  }
  site::JoinInvitationView v;
  v.Page = kit_.pageViewFor(r.Path(), "");
  v.ScriptURL = kit_.scripts().invitations.url;
  v.ScriptIntegrity = kit_.scripts().invitations.sri;
  // A principal whose session cookie is gone cannot accept: it gets the signed-out page.
  if (auto session = signedIn(r)) {
    auto token = authhttp::CSRFToken(session->first, kAcceptPurpose);
    if (!token) {
      kit_.internalError(w, token.error());
      return true;
    }
    v.SignedIn = true;
    v.Email = session->second.User.Email;
    v.CSRFToken = std::move(*token);
  }
  auto page = rendered(site::JoinInvitationPage(std::move(v)), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error());
    return true;
  }
  kit_.writeStatus(w, r, 200, *page);
  return true;
}

void AccountPages::invitationAcceptanceFailed(http::ResponseWriter& w) const {
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, "invitation unavailable", 400);
}

bool AccountPages::acceptInvitation(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "POST") {
    kit_.methodNotAllowed(w, "POST");
    return true;
  }
  // In this order, so that only a request of this site carrying its token spends a
  // credential attempt.
  auto session = signedIn(r);
  if (!session || !websec::SameOrigin(r, kit_.publicOrigin()) ||
      !authhttp::VerifyCSRF(session->first, kAcceptPurpose, r.Header().Get("X-CSRF-Token")) ||
      !kit_.allowCredentialAttempt(r)) {
    kit_.passkeyUnauthorized(w);
    return true;
  }
  std::string token;
  auto read = readBoundedJSON(r, kInvitationAcceptBytes,
                              [&token](base::json::ObjectReader& body) { body.String("token", token); });
  if (!read || !invitations::acceptableInvitationToken(token)) {
    invitationAcceptanceFailed(w);
    return true;
  }
  const platform::State* state = kit_.platform();
  if (state->Organizations == nullptr) {
    kit_.internalError(w, base::NewError("web: organizations are unavailable"));
    return true;
  }
  const std::string& userID = session->second.User.ID;
  if (auto accepted = state->Organizations->AcceptInvitation(r.Context(), token, userID); !accepted) {
    kit_.logger().Warn("invitation acceptance failed", {{"user_id", userID}, {"error", accepted.error()}});
    invitationAcceptanceFailed(w);
    return true;
  }
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
  return true;
}

}  // namespace tavermoss::web::accountpages

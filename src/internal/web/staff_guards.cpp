/*
 * Decides whether a back-office request may go on and, when it may not, answers the refusal
 * itself. contentPrincipal requires a signed-in principal, a session token from the session cookie
 * and a home organization, then asks the platform's access service whether the user holds the
 * permission within that organization. contentMutationPrincipal runs those checks first, then adds
 * a same-origin check, a CSRF token tied to the session token and purpose, and a
 * credential-attempt allowance. A handler should go on only with a returned staffCaller; on
 * nullopt the response is already written.
 */
#include "internal/web/staff_guards.h"

#include "web/access/access.h"
#include "web/auth/context.h"
#include "web/authhttp/cookie.h"
#include "web/authhttp/csrf.h"
#include "web/websec/origin.h"

#include <string>
#include <utility>

namespace tavermoss::web {

base::Result<std::string> RequestKit::randomOpaqueID(std::string_view prefix) const {
  return base::OpaqueID(*random_, prefix);
}

base::Result<bool> contentPermission(const RequestKit& kit, const base::Context& ctx, std::string_view userID,
                                     std::string_view permission) {
  const platform::State* state = kit.platform();
  // With no platform state or access service this is an error, not a denial, so contentPrincipal
  // answers it through internalError rather than 403.
  if (state == nullptr || state->Access == nullptr) return base::NewError("web: authorization is unavailable");
  access::Scope scope;
  scope.OrganizationID = state->HomeOrganizationID;
  const access::Decision decision = TM_TRY(state->Access->Authorize(ctx, userID, permission, scope));
  return decision.Allowed;
}

std::optional<staffCaller> contentPrincipal(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r,
                                            std::string_view permission, bool page) {
  auto principal = auth::PrincipalFromContext(r.Context());
  if (!principal) {
    // A page request is redirected to the sign-in page; any other request gets the passkey
    // unauthorized answer.
    if (page) {
      kit.redirectTemporary(w, "/login/");
    } else {
      kit.passkeyUnauthorized(w);
    }
    return std::nullopt;
  }
  auto token = authhttp::SessionToken(r, authhttp::SessionCookie());
  if (!token || kit.platform() == nullptr || kit.platform()->HomeOrganizationID.empty()) {
    kit.notFound(w, r);
    return std::nullopt;
  }
  auto allowed = contentPermission(kit, r.Context(), principal->User.ID, permission);
  if (!allowed) {
    kit.internalError(w, allowed.error(), "authorize back-office request");
    return std::nullopt;
  }
  // A denied permission is answered 403 with no-store, so the refusal is not cached.
  if (!*allowed) {
    w.Header().Set("Cache-Control", "no-store");
    http::WriteError(w, "forbidden", 403);
    return std::nullopt;
  }
  return staffCaller{.sessionToken = std::move(*token), .principal = std::move(*principal)};
}

std::optional<staffCaller> contentMutationPrincipal(RequestKit& kit, http::ResponseWriter& w, const http::Request& r,
                                                    std::string_view permission, std::string_view purpose) {
  auto caller = contentPrincipal(kit, w, r, permission, false);
  if (!caller) return std::nullopt;
  // In this order, so that only a request of this site carrying its token spends a
  // credential attempt.
  if (!websec::SameOrigin(r, kit.publicOrigin()) ||
      !authhttp::VerifyCSRF(caller->sessionToken, purpose, r.Header().Get("X-CSRF-Token")) ||
      !kit.allowCredentialAttempt(r)) {
    kit.passkeyUnauthorized(w);
    return std::nullopt;
  }
  return caller;
}

}  // namespace tavermoss::web

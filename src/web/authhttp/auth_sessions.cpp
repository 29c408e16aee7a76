/*
 * Adapts the identity service to the session middleware's SessionService and builds the
 * optional-session middleware over it. The adapter lives on the heap, and the returned middleware
 * and every handler it makes share ownership of it.
 */
#include "web/authhttp/auth_sessions.h"

#include "web/auth/context.h"

#include <memory>
#include <utility>

namespace tavermoss::authhttp {

base::Result<base::Context> AuthSessions::SignedIn(const base::Context& ctx, std::string_view token) const {
  auto principal = service_.Session(ctx, token);
  // Errors pass through unchanged, so NoSession can sort them.
  if (!principal) return principal.error();
  return auth::WithPrincipal(ctx, std::move(*principal));
}

bool AuthSessions::NoSession(const base::Error& err) const {
  // Any other error, such as a store failure, is not "no session".
  return err.Is(auth::ErrSessionNotFound) || err.Is(auth::ErrAccountNotActive);
}

MiddlewareFunc Optional(const auth::Service* service, CookieConfig cfg) {
  // A null service goes to the SessionService overload with a null pointer, which answers 503.
  if (service == nullptr) return Optional(static_cast<const SessionService*>(nullptr), std::move(cfg));
  auto adapter = std::make_shared<const AuthSessions>(*service);
  MiddlewareFunc mw = Optional(static_cast<const SessionService*>(adapter.get()), std::move(cfg));
  // Capturing the adapter here and in each handler keeps it alive while any of them exists.
  return [adapter, mw = std::move(mw)](Handler next) -> Handler {
    Handler h = mw(std::move(next));
    // The handler keeps the adapter alive as long as it may be called.
    return [adapter, h = std::move(h)](base::http::ResponseWriter& w, base::http::Request& r) { h(w, r); };
  };
}

}  // namespace tavermoss::authhttp

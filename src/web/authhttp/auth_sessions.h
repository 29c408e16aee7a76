// The identity service's password and session service as the session middleware's
// SessionService: a live session puts the auth Principal into the request context (read
// with auth::PrincipalFromContext); an unknown or expired token and an inactive account
// mean "no session".
#pragma once

#include "web/auth/service.h"
#include "web/authhttp/session.h"

namespace tavermoss::authhttp {

class AuthSessions final : public SessionService {
 public:
  explicit AuthSessions(const auth::Service& service) : service_(service) {}
  base::Result<base::Context> SignedIn(const base::Context& ctx, std::string_view token) const override;
  bool NoSession(const base::Error& err) const override;

 private:
  const auth::Service& service_;
};

// The optional-session middleware over the identity service; a null service makes the
// middleware answer 503 "authentication unavailable" to every request. The service must
// outlive the middleware.
MiddlewareFunc Optional(const auth::Service* service, CookieConfig cfg);

}  // namespace tavermoss::authhttp

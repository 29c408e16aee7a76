// The optional-session middleware: a request that carries a usable session cookie reaches
// the handler signed in (its context carries the principal); every other request reaches it
// anonymously. Only a failing session store stops a request (503).
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "web/authhttp/cookie.h"

#include <functional>
#include <string_view>

namespace tavermoss::authhttp {

using Handler = base::http::Handler;
using MiddlewareFunc = std::function<Handler(Handler)>;

// What the middleware needs of the password and session service. Kept to these two calls
// so the middleware can be tested without a store; the identity service satisfies it
// through a small adapter.
class SessionService {
 public:
  virtual ~SessionService() = default;
  // ctx extended with the principal of token's live session.
  virtual base::Result<base::Context> SignedIn(const base::Context& ctx, std::string_view token) const = 0;
  // True for the errors of SignedIn that mean "no usable session" (unknown or expired
  // token, account not active), also when wrapped: the request then goes on anonymously.
  // Every other error is a store failure.
  virtual bool NoSession(const base::Error& err) const = 0;
};

// The middleware. It is enabled only when sessions is not null and cfg validates; a
// disabled middleware answers every request 503 "authentication unavailable". The cookie is
// never changed here: a stale cookie stays until sign-out or expiry.
MiddlewareFunc Optional(const SessionService* sessions, CookieConfig cfg);

}  // namespace tavermoss::authhttp

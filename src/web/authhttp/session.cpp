/*
 * Wraps a handler so each request reaches it signed in, reaches it unchanged, or is answered 503.
 * Optional decides once whether the middleware is enabled. The inner lambdas keep the raw service
 * pointer, so the service must outlive every handler built here.
 */
#include "web/authhttp/session.h"

#include <utility>

namespace tavermoss::authhttp {
namespace {

void unavailable(base::http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  base::http::WriteError(w, "authentication unavailable", 503);
}

}  // namespace

MiddlewareFunc Optional(const SessionService* sessions, CookieConfig cfg) {
  const bool enabled = sessions != nullptr && static_cast<bool>(cfg.Validate());
  return [sessions, cfg = std::move(cfg), enabled](Handler next) -> Handler {
    return [sessions, cfg, enabled, next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
      if (!enabled) {
        unavailable(w);
        return;
      }
      auto token = SessionToken(r, cfg);
      if (!token) {
        next(w, r);
        return;
      }
      auto ctx = sessions->SignedIn(r.Context(), *token);
      if (ctx) {
        base::http::Request signedIn = r.WithContext(std::move(*ctx));
        next(w, signedIn);
        return;
      }
      // Only errors that NoSession accepts let the request go on anonymously; any other error
      // counts as a store failure.
      if (sessions->NoSession(ctx.error())) {
        next(w, r);
        return;
      }
      unavailable(w);
    };
  };
}

}  // namespace tavermoss::authhttp

#include "internal/web/webhook/stripe_webhook.h"

namespace tavermoss::web::webhook {

StripeWebhook::StripeWebhook(RequestKit& kit) : kit_(kit), routes_(kRoutes) {}

bool StripeWebhook::route(http::ResponseWriter& w, http::Request& r) {
  const auto hit = routes_.Claim(r.Path(), r.RawQuery());
  return hit && routes_.Answer(*this, *hit, w, r);
}

bool StripeWebhook::stripeWebhook(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (r.Method() != "POST") {
    kit_.methodNotAllowed(w, "POST");
    return true;
  }
  // Without the gateway and the commerce store no event can be verified or kept. The
  // platform state carries neither yet.
  http::WriteError(w, "webhook unavailable", 503);
  return true;
}

}  // namespace tavermoss::web::webhook

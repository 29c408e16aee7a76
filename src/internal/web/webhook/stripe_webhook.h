// The Stripe webhook receiver: verifies signed event deliveries and keeps them for the
// reconciliation worker.
#pragma once

#include "internal/web/kit.h"
#include "internal/web/routes.h"

namespace tavermoss::web::webhook {

// Stripe's deliveries are at most 1 MiB; the server admits a little more at this address so
// that a longer body is answered here, as an invalid webhook.
inline constexpr std::size_t kMaxWebhookBody = std::size_t{1} << 20;
inline constexpr std::string_view kWebhookPath = "/webhooks/stripe";

class StripeWebhook {
 public:
  explicit StripeWebhook(RequestKit& kit);
  StripeWebhook(const StripeWebhook&) = delete;
  StripeWebhook& operator=(const StripeWebhook&) = delete;

  // Answers every method at its address; false, having written nothing, for any other path.
  bool route(http::ResponseWriter& w, http::Request& r);

  const Routes& routes() const { return routes_; }

 private:
  static const Route<StripeWebhook> kRoutes[];

  bool stripeWebhook(http::ResponseWriter& w, http::Request& r);

  RequestKit& kit_;
  const RouteTable<StripeWebhook> routes_;
};

inline const Route<StripeWebhook> StripeWebhook::kRoutes[] = {
    {.path = "/webhooks/stripe", .methods = {Method::Post}, .serve = &StripeWebhook::stripeWebhook},
};

}  // namespace tavermoss::web::webhook

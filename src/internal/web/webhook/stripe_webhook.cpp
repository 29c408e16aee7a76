#include "internal/web/webhook/stripe_webhook.h"

#include "web/commerce/order.h"
#include "web/commerce/sqlite/store.h"

namespace tavermoss::web::webhook {

StripeWebhook::StripeWebhook(RequestKit& kit) : kit_(kit), routes_(kRoutes) {}

bool StripeWebhook::route(http::ResponseWriter& w, http::Request& r) {
  const auto hit = routes_.Claim(r.Path(), r.RawQuery());
  if (!hit) return false;
  // Every answer at this address is no-store, the refusal of another method included.
  w.Header().Set("Cache-Control", "no-store");
  return routes_.Answer(*this, *hit, w, r);
}

bool StripeWebhook::stripeWebhook(http::ResponseWriter& w, http::Request& r) {
  const platform::State* state = kit_.platform();
  // Without the gateway and the commerce store no event can be verified or kept.
  if (state == nullptr || !state->Stripe || !state->CommerceStore) {
    http::WriteError(w, "webhook unavailable", 503);
    return true;
  }
  r.SetBodyLimit(kMaxWebhookBody);
  auto body = r.ReadBody();
  if (!body) {
    http::WriteError(w, "invalid webhook", 400);
    return true;
  }
  // Why a delivery failed verification is neither logged nor shown: the signature is the
  // endpoint's only authentication, and its faults are for Stripe's dashboard to explain.
  auto event = state->Stripe->VerifyWebhook(*body, r.Header().Get("Stripe-Signature"));
  if (!event) {
    http::WriteError(w, "invalid webhook", 400);
    return true;
  }
  const commerce::StripeEvent stored{
      .ID = event->ID,
      .Type = event->Type,
      .ObjectID = event->ObjectID,
      .Payload = std::move(event->Payload),
      .ReceivedAt = kit_.clock().Now(),
  };
  // A repeated delivery is stored once and answered alike.
  auto recorded = state->CommerceStore->RecordStripeEvent(r.Context(), stored);
  if (!recorded) {
    kit_.logger().Error("persist Stripe webhook", {{"event_type", stored.Type}, {"error", recorded.error()}});
    http::WriteError(w, "webhook unavailable", 503);
    return true;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Length", "9");
  w.WriteHeader(200);
  (void)w.Write("accepted\n");
  return true;
}

}  // namespace tavermoss::web::webhook

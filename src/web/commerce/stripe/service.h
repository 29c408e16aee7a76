// What the rest of the system sees of the payment gateway: the operations handlers call
// (StripeService) and the records they pass and get back. The gateway (Client, client.h)
// implements it; the platform state holds it through this interface, so tests of handlers
// can stand in a fake, and the state stays empty of it when payments are off.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "web/commerce/order.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerce::stripe {

// One Checkout session to open for a pending order.
struct CheckoutRequest {
  std::string OperationID{};  // idempotency key: the same key yields the same session
  std::string OrderID{};
  std::string CustomerID{};     // Stripe customer to charge, or empty
  std::string CustomerEmail{};  // prefilled when there is no customer
  std::vector<ResolvedLine> Lines{};
  std::string SuccessPath{};  // site-relative, may carry a query
  std::string CancelPath{};
  std::vector<std::string> ShippingRateIDs{};  // offered for physical goods
  bool AutomaticTax = false;
  base::Time ExpiresAt{};
};

// The session Stripe opened.
struct CheckoutSession {
  std::string ID{};
  std::string URL{};  // the hosted Checkout address
  std::string CustomerID{};
  base::Time ExpiresAt{};
};

// Stripe's refusal of a request, as its error object told it. Errors of the API carry it as
// their payload (err.As<APIError>()), so a caller can tell a refusal for good from one
// worth retrying. An answer of 2xx that is not a Stripe object is an API error too, with
// Status the answer's and Type "invalid_answer".
struct APIError {
  int Status = 0;
  std::string Type{};     // "invalid_request_error", "idempotency_error", "api_error", ...
  std::string Code{};     // "lock_timeout", "resource_missing", ... or empty
  std::string Message{};  // Stripe's own words, for staff
};
inline constexpr base::ErrorCode ErrAPI{"stripe: API request failed"};

// True when Stripe refused the request for good: a 4xx other than rate limiting (429), a
// conflict (409), an idempotency error or a lock time-out. Repeating such a request can
// only be refused again.
inline bool RefusedForGood(const base::Error& err) {
  const APIError* e = err.As<APIError>();
  if (e == nullptr || e->Status < 400 || e->Status > 499) return false;
  if (e->Status == 429 || e->Status == 409) return false;
  return e->Type != "idempotency_error" && e->Code != "lock_timeout" && e->Code != "rate_limit";
}

// One verified webhook delivery.
struct Event {
  std::string ID{};
  std::string Type{};
  std::string ObjectID{};  // the identifier of the object inside the event's data
  std::string Payload{};   // the exact body as received
};

// The gateway operations, in this order. Every call to Stripe runs under the caller's
// context and ends with it; results are empty whenever an error is returned. Safe to call
// from any number of threads at once.
class StripeService {
 public:
  virtual ~StripeService() = default;

  virtual base::Result<CheckoutSession> CreateCheckout(const base::Context& ctx,
                                                       const CheckoutRequest& request) const = 0;
  // The hosted billing-portal address.
  virtual base::Result<std::string> CreatePortal(const base::Context& ctx, std::string_view idempotencyKey,
                                                 std::string_view customerID, std::string_view returnPath) const = 0;
  virtual base::Result<RefundSnapshot> CreateRefund(const base::Context& ctx, const Refund& refund) const = 0;
  virtual base::Result<CheckoutSnapshot> RetrieveCheckout(const base::Context& ctx,
                                                          std::string_view sessionID) const = 0;
  virtual base::Result<RefundSnapshot> RetrieveRefund(const base::Context& ctx, std::string_view refundID) const = 0;
  virtual base::Result<SubscriptionSnapshot> RetrieveSubscription(const base::Context& ctx,
                                                                  std::string_view subscriptionID) const = 0;
  // Checks a delivery against the Stripe-Signature header; talks to nobody.
  virtual base::Result<Event> VerifyWebhook(std::string_view payload, std::string_view signatureHeader) const = 0;
};

}  // namespace tavermoss::commerce::stripe

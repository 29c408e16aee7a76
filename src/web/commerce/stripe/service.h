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

// Order, payment and provider records: the priced order line, addresses, the local refund
// and the snapshots of Stripe objects that the gateway hands back. Plain values, copied and
// never shared; fields keep the order in which their documents list them. The rules that
// check them live beside the store and gateway operations that apply them.
#pragma once

#include "base/clock/clock.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavermoss::commerce {

// A postal address collected by Checkout. Wholly empty when none was collected.
struct Address {
  std::string Name{};
  std::string Line1{};
  std::string Line2{};
  std::string City{};
  std::string Region{};
  std::string PostalCode{};
  std::string Country{};  // two-letter upper-case code
};

// One priced order line as cart resolution builds it and the order keeps it.
struct ResolvedLine {
  std::string ProductID{};
  std::string ProductName{};
  std::string ProductKind{};  // "support", "physical" or "service"
  std::string TaxCode{};
  std::string VariantID{};  // empty for a product sold without a variant
  std::string VariantName{};
  std::string SKU{};
  std::string PriceID{};
  std::string Currency{};
  std::int64_t UnitAmount = 0;  // minor units
  std::int64_t Quantity = 0;
  std::string Billing{};   // "one_time" or "recurring"
  std::string Interval{};  // "month" or "year" for recurring lines
  std::string StripePriceID{};
  std::string TaxBehavior{};    // "exclusive" or "inclusive"
  std::string InventoryMode{};  // "unlimited", "finite" or "made_to_order"
  std::map<std::string, std::string> Selections{};
  std::map<std::string, std::string> CustomerData{};
};

// One local refund of a whole order. Its identifier is also the idempotency key of the
// Stripe refund made for it, so a retry never refunds twice.
struct Refund {
  std::string ID{};
  std::string OrderID{};
  std::string RequestedByUserID{};
  std::string StripeRefundID{};  // empty until Stripe's refund is known
  std::string PaymentIntentID{};
  std::string Currency{};
  std::string Reason{};
  std::string Status{};
  std::string Failure{};
  std::string PreviousOrderStatus{};  // restored when the refund fails
  std::int64_t Amount = 0;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
};

// A Stripe refund as read from Stripe, bound to the local refund and order.
struct RefundSnapshot {
  std::string ID{};
  std::string RefundID{};
  std::string OrderID{};
  std::string PaymentIntentID{};
  std::string Currency{};
  std::string Status{};
  std::string Failure{};
  std::int64_t Amount = 0;
};

// A Stripe subscription as read from Stripe. Unset times are Time{}.
struct SubscriptionSnapshot {
  std::string ID{};
  std::string CustomerID{};
  std::string Status{};
  std::string Currency{};
  std::string Interval{};
  std::int64_t Amount = 0;
  bool CancelAtPeriodEnd = false;
  base::Time CurrentPeriodStart{};
  base::Time CurrentPeriodEnd{};
  base::Time CancelAt{};
  base::Time CanceledAt{};
  base::Time CreatedAt{};
  bool Live = false;  // Stripe reported a live-mode object
};

// A Stripe Checkout session as read from Stripe.
struct CheckoutSnapshot {
  std::string ID{};
  std::string OrderID{};
  std::string CustomerID{};
  std::string BillingEmail{};
  std::string Status{};
  std::string PaymentStatus{};
  std::string Currency{};
  std::string PaymentIntentID{};
  std::string SubscriptionID{};
  std::string ReceiptURL{};
  std::int64_t Subtotal = 0;
  std::int64_t Discount = 0;
  std::int64_t Tax = 0;
  std::int64_t Shipping = 0;
  std::int64_t Total = 0;
  Address BillingAddress{};
  Address ShippingAddress{};
  bool Live = false;  // Stripe reported a live-mode session
};

}  // namespace tavermoss::commerce

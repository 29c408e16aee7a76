// Order, payment and provider records: the order with its priced lines, addresses and
// merchant snapshot, the customer binding, the local refund, the stored subscription, the
// snapshots of Stripe objects that the gateway hands back, and the inbox of Stripe events.
// Plain values, copied and never shared; fields keep the order in which their documents
// list them. Every Validate answers ErrInvalidValue itself, without detail. The state
// changes between order statuses belong to the store.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "web/commerce/merchant.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerce {

// Order statuses. The order status is spelled "cancelled"; refund and subscription
// statuses spell "canceled", as Stripe does.
inline constexpr std::string_view kOrderPending = "pending";
inline constexpr std::string_view kOrderPaid = "paid";
inline constexpr std::string_view kOrderPacking = "packing";
inline constexpr std::string_view kOrderFulfilled = "fulfilled";
inline constexpr std::string_view kOrderRefundPending = "refund_pending";
inline constexpr std::string_view kOrderCancelled = "cancelled";
inline constexpr std::string_view kOrderRefunded = "refunded";

// Local refund statuses: "requested" until Stripe knows the refund, then Stripe's words.
inline constexpr std::string_view kRefundRequested = "requested";
inline constexpr std::string_view kRefundPending = "pending";
inline constexpr std::string_view kRefundRequiresAction = "requires_action";
inline constexpr std::string_view kRefundSucceeded = "succeeded";
inline constexpr std::string_view kRefundFailed = "failed";
inline constexpr std::string_view kRefundCanceled = "canceled";

// Checkout session and payment statuses.
inline constexpr std::string_view kCheckoutOpen = "open";
inline constexpr std::string_view kCheckoutComplete = "complete";
inline constexpr std::string_view kCheckoutExpired = "expired";
inline constexpr std::string_view kPaymentUnpaid = "unpaid";
inline constexpr std::string_view kPaymentPaid = "paid";
inline constexpr std::string_view kPaymentNotRequired = "no_payment_required";

// Policy kinds a buyer accepts.
inline constexpr std::string_view kPolicyTerms = "terms";
inline constexpr std::string_view kPolicyPrivacy = "privacy";
inline constexpr std::string_view kPolicyRefund = "refund";
inline constexpr std::string_view kPolicyShipping = "shipping";
inline constexpr std::string_view kPolicyCancellation = "cancellation";
inline constexpr std::string_view kPolicySubscription = "subscription";

// A postal address collected by Checkout. Wholly empty when none was collected.
struct Address {
  std::string Name{};
  std::string Line1{};
  std::string Line2{};
  std::string City{};
  std::string Region{};
  std::string PostalCode{};
  std::string Country{};  // two-letter upper-case code

  bool operator==(const Address&) const = default;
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

  bool operator==(const ResolvedLine&) const = default;
};

// One order, stored whole as a document. Subtotal is the sum of the line amounts and
// Total = Subtotal + Tax + Shipping, every sum checked for overflow.
struct Order {
  std::string ID{};
  std::string OrganizationID{};
  std::string UserID{};
  std::string Status{};
  std::string Currency{};  // of every line
  std::int64_t Subtotal = 0;
  std::int64_t Tax = 0;
  std::int64_t Shipping = 0;
  std::int64_t Total = 0;
  std::vector<ResolvedLine> Lines{};  // 1 to 32
  MerchantSnapshot Merchant{};
  std::string BillingEmail{};
  Address BillingAddress{};   // may be wholly empty
  Address ShippingAddress{};  // may be wholly empty
  // Written once each: the session when attached or first reconciled, the payment intent
  // and subscription at payment, the receipt when Stripe first reports it, the tracking
  // pair at fulfilment.
  std::string StripeCheckoutID{};
  std::string StripePaymentIntentID{};
  std::string StripeSubscriptionID{};
  std::string ReceiptURL{};
  std::string TrackingCarrier{};
  std::string TrackingNumber{};
  base::Time CreatedAt{};
  base::Time UpdatedAt{};

  base::Result<void> Validate() const;
  // Whether any line is of product kind "physical".
  bool HasPhysicalFulfillment() const;

  bool operator==(const Order&) const = default;
};

// The binding of one organization to one Stripe customer, made by its first paid order.
struct Customer {
  std::string OrganizationID{};
  std::string CreatedByUserID{};
  std::string StripeCustomerID{};
  base::Time CreatedAt{};
  base::Time UpdatedAt{};

  base::Result<void> Validate() const;

  bool operator==(const Customer&) const = default;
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

  base::Result<void> Validate() const;

  bool operator==(const Refund&) const = default;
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

  base::Result<void> Validate() const;

  bool operator==(const RefundSnapshot&) const = default;
};

// The last known state of one Stripe subscription of an organization. Unset times are
// Time{}.
struct Subscription {
  std::string ID{};  // Stripe's identifier
  std::string OrganizationID{};
  std::string CustomerID{};
  std::string Status{};
  std::string Currency{};
  std::string Interval{};   // "month" or "year"
  std::int64_t Amount = 0;  // per interval
  bool CancelAtPeriodEnd = false;
  base::Time CurrentPeriodStart{};
  base::Time CurrentPeriodEnd{};
  base::Time CancelAt{};
  base::Time CanceledAt{};
  base::Time CreatedAt{};  // Stripe's creation time
  base::Time UpdatedAt{};  // the last reconciliation

  base::Result<void> Validate() const;

  bool operator==(const Subscription&) const = default;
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
  bool Live = false;  // Stripe reported a live-mode object; the gateway compares it

  base::Result<void> Validate() const;

  bool operator==(const SubscriptionSnapshot&) const = default;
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
  bool Live = false;  // Stripe reported a live-mode session; the gateway compares it

  base::Result<void> Validate() const;

  bool operator==(const CheckoutSnapshot&) const = default;
};

// One verified webhook event as the inbox keeps it. Unset times are Time{}.
struct StripeEvent {
  std::string ID{};
  std::string Type{};
  std::string ObjectID{};  // the object the event concerns
  std::string Payload{};   // the signed body exactly as received
  base::Time ReceivedAt{};
  base::Time ProcessedAt{};  // unset while pending
  std::string Failure{};     // empty on success

  base::Result<void> Validate() const;

  bool operator==(const StripeEvent&) const = default;
};

// An inbox event without its payload, for status pages.
struct StripeEventStatus {
  std::string ID{};
  std::string Type{};
  std::string ObjectID{};
  base::Time ReceivedAt{};
  base::Time ProcessedAt{};
  std::string Failure{};

  base::Result<void> Validate() const;

  bool operator==(const StripeEventStatus&) const = default;
};

// Counts of the inbox: Received = Pending + Succeeded + Failed; OldestPending is the
// receipt of the oldest unprocessed event, unset when none is pending.
struct ReconciliationSummary {
  std::int64_t Received = 0;
  std::int64_t Pending = 0;
  std::int64_t Succeeded = 0;
  std::int64_t Failed = 0;
  base::Time OldestPending{};

  base::Result<void> Validate() const;

  bool operator==(const ReconciliationSummary&) const = default;
};

}  // namespace tavermoss::commerce

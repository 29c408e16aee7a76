// Refunds and subscriptions as Stripe reports them, checked and bound to local records.
#include "web/commerce/errors.h"
#include "web/commerce/rules.h"
#include "web/commerce/stripe/client.h"

#include <boost/json/array.hpp>

#include <limits>

namespace tavermoss::commerce::stripe {

namespace json = boost::json;
using detail::ExpandableID;
using detail::Int;
using detail::Obj;
using detail::ProviderState;
using detail::Str;

// Only a refund that validates, is still kRefundRequested and has no Stripe refund ID yet may be
// sent. Anything else is refused with ErrInvalidValue before any request.
base::Result<RefundSnapshot> Client::CreateRefund(const base::Context& ctx, const Refund& refund) const {
  if (!refund.Validate() || refund.Status != kRefundRequested || !refund.StripeRefundID.empty()) {
    return base::Error(ErrInvalidValue);
  }
  // The local refund and order IDs travel as metadata, so refundSnapshot can check that Stripe's
  // answer is bound to this refund and this order.
  const detail::Form form{
      {"amount", std::to_string(refund.Amount)}, {"payment_intent", refund.PaymentIntentID}, {"reason", refund.Reason},
      {"metadata[refund_id]", refund.ID},        {"metadata[order_id]", refund.OrderID},
  };
  // The local refund's identifier is the idempotency key: a retry gets the first refund.
  auto answer = api_->Post(ctx, "/v1/refunds", form, refund.ID);
  if (!answer) return base::Wrap(answer.error(), "commerce/stripe: create refund");
  // The answer must carry back the refund_id and order_id metadata that were sent, or the result
  // is a provider-state error.
  return refundSnapshot(*answer, refund.ID, refund.OrderID);
}

base::Result<RefundSnapshot> Client::RetrieveRefund(const base::Context& ctx, std::string_view refundID) const {
  // An identifier that stripeID refuses for the "re_" prefix is rejected locally, without a
  // request.
  if (!stripeID(refundID, "re_")) return base::Error(ErrInvalidValue);
  auto answer = api_->Get(ctx, "/v1/refunds/" + detail::Segment(refundID), {});
  if (!answer) return base::Wrap(answer.error(), "commerce/stripe: retrieve refund");
  // An answer for another refund than the one asked for is treated as a provider fault.
  if (Str(*answer, "id") != refundID) return ProviderState("refund does not match request");
  // Here the binding comes from the answer's own metadata, so refundSnapshot's comparison agrees
  // by construction. Without metadata both sides are empty and still match. Only a missing payment
  // intent or Validate can refuse.
  std::string localID, orderID;
  if (const json::object* metadata = Obj(*answer, "metadata")) {
    localID = Str(*metadata, "refund_id");
    orderID = Str(*metadata, "order_id");
  }
  return refundSnapshot(*answer, localID, orderID);
}

// Builds the local view of a Stripe refund object. Its metadata must name exactly refundID and
// orderID, and it must carry a payment intent.
base::Result<RefundSnapshot> Client::refundSnapshot(const json::object& r, std::string_view refundID,
                                                    std::string_view orderID) const {
  std::string boundRefund, boundOrder;
  if (const json::object* metadata = Obj(r, "metadata")) {
    boundRefund = Str(*metadata, "refund_id");
    boundOrder = Str(*metadata, "order_id");
  }
  const std::string intent = ExpandableID(r, "payment_intent");
  if (boundRefund != refundID || boundOrder != orderID || intent.empty()) {
    return ProviderState("refund binding is invalid");
  }
  RefundSnapshot snap{
      .ID = Str(r, "id"),
      .RefundID = std::string(refundID),
      .OrderID = std::string(orderID),
      .PaymentIntentID = intent,
      .Currency = Str(r, "currency"),
      .Status = Str(r, "status"),
      .Failure = Str(r, "failure_reason"),
      .Amount = Int(r, "amount"),
  };
  // Validate judges the assembled snapshot as a whole; the checks above cover only the binding.
  if (!snap.Validate()) return ProviderState("refund is incomplete or invalid");
  return snap;
}

base::Result<SubscriptionSnapshot> Client::RetrieveSubscription(const base::Context& ctx,
                                                                std::string_view subscriptionID) const {
  // An identifier that stripeID refuses for the "sub_" prefix is rejected before any request.
  if (!stripeID(subscriptionID, "sub_")) return base::Error(ErrInvalidValue);
  auto answer = api_->Get(ctx, "/v1/subscriptions/" + detail::Segment(subscriptionID), {});
  if (!answer) return base::Wrap(answer.error(), "commerce/stripe: retrieve subscription");
  // livemode must agree with the configured mode, so a test subscription under a live
  // configuration is refused, and the reverse.
  if (Str(*answer, "id") != subscriptionID ||
      detail::Bool(*answer, "livemode") != (config_.Mode == commerce::Mode::Live)) {
    return ProviderState("subscription does not match configured mode");
  }
  return subscriptionSnapshot(*answer);
}

// Collapses all of a subscription's items into one amount, currency, interval and period. It
// refuses any shape that cannot be expressed that way.
base::Result<SubscriptionSnapshot> Client::subscriptionSnapshot(const json::object& s) const {
  // At most this many items are summed; more are refused.
  constexpr std::size_t kMaxItems = 16;
  const std::string customer = ExpandableID(s, "customer");
  const json::object* items = Obj(s, "items");
  const json::array* data = nullptr;
  if (items != nullptr) {
    const json::value* d = items->if_contains("data");
    if (d != nullptr && d->is_array()) data = &d->as_array();
  }
  // data is set only when items exists, so the data check must come before *items is read for
  // has_more. A true has_more means Stripe sent only part of the list, and the sum would be short.
  if (customer.empty() || data == nullptr || detail::Bool(*items, "has_more") || data->empty() ||
      data->size() > kMaxItems || Int(s, "created") <= 0) {
    return ProviderState("subscription is incomplete");
  }
  SubscriptionSnapshot snap{
      .ID = Str(s, "id"),
      .CustomerID = customer,
      .Status = Str(s, "status"),
      .Currency = Str(s, "currency"),
      .Amount = 0,
      .CancelAtPeriodEnd = detail::Bool(s, "cancel_at_period_end"),
      .CancelAt = providerTime(Int(s, "cancel_at")),
      .CanceledAt = providerTime(Int(s, "canceled_at")),
      .CreatedAt = providerTime(Int(s, "created")),
      .Live = detail::Bool(s, "livemode"),
  };
  // The first item fixes interval and period, and every later item must repeat them exactly.
  bool first = true;
  for (const json::value& v : *data) {
    const json::object* item = v.if_object();
    const json::object* price = item != nullptr ? Obj(*item, "price") : nullptr;
    const json::object* recurring = price != nullptr ? Obj(*price, "recurring") : nullptr;
    // A deleted item, or a price without recurring terms, has no per-period charge to add.
    if (item == nullptr || detail::Bool(*item, "deleted") || recurring == nullptr) {
      return ProviderState("subscription item is unsupported");
    }
    const std::int64_t unit = Int(*price, "unit_amount");
    const std::int64_t quantity = Int(*item, "quantity");
    const std::string usage = Str(*recurring, "usage_type");
    std::int64_t amount = 0;
    // Each item must be licensed or have no usage type, bill every single interval, and count 1 to
    // 100 in the subscription's currency. Its unit times quantity must fit int64; for example,
    // unit 900 and quantity 3 give 2700.
    if (unit <= 0 || quantity < 1 || quantity > 100 || Str(*price, "currency") != snap.Currency ||
        Int(*recurring, "interval_count") != 1 || !(usage.empty() || usage == "licensed") ||
        __builtin_mul_overflow(unit, quantity, &amount)) {
      return ProviderState("subscription item is unsupported");
    }
    const std::string interval = Str(*recurring, "interval");
    const base::Time start = providerTime(Int(*item, "current_period_start"));
    const base::Time end = providerTime(Int(*item, "current_period_end"));
    if (first) {
      snap.Interval = interval;
      snap.CurrentPeriodStart = start;
      snap.CurrentPeriodEnd = end;
      first = false;
    } else if (interval != snap.Interval || start != snap.CurrentPeriodStart || end != snap.CurrentPeriodEnd) {
      return ProviderState("mixed subscription periods are unsupported");
    }
    // Items of 900 × 1 and 250 × 2 sum to an Amount of 1400; an overflowing sum is refused.
    if (__builtin_add_overflow(snap.Amount, amount, &snap.Amount)) {
      return ProviderState("subscription amount overflows");
    }
  }
  // Validate then judges the snapshot as a whole, including the times read with providerTime.
  if (!snap.Validate()) return ProviderState("subscription is incomplete or invalid");
  return snap;
}

}  // namespace tavermoss::commerce::stripe

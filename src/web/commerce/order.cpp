/*
 * Checks the invariants of the order, payment and provider records. Each Validate runs a fixed
 * chain of field checks and returns the bare ErrInvalidValue at the first one that fails. Helpers
 * in the anonymous namespace bound texts, merchant data, failure texts and order sums.
 * validResolvedLine, validAcceptedPolicies, validAddress and the two subscription checks are
 * defined outside it. Order::Validate checks every line before the sums, so the sums only see
 * lines that passed the line rules.
 */
#include "web/commerce/order.h"

#include "base/text/text.h"
#include "web/commerce/catalog.h"
#include "web/commerce/errors.h"
#include "web/commerce/rules.h"

#include <chrono>
#include <limits>
#include <set>

namespace tavermoss::commerce {

namespace {

// Upper bounds used below: lines per order, accepted policies, entries in each of a line's two
// maps, and bytes of a failure text.
constexpr std::size_t kMaxOrderLines = 32;
constexpr std::size_t kMaxPolicies = 6;
constexpr std::size_t kMaxLineMapEntries = 8;
constexpr std::size_t kMaxFailureBytes = 500;

// Time{} marks an unset time, so any other value counts as set.
bool isSet(base::Time t) { return t != base::Time{}; }

// Valid UTF-8 without NUL, at most limit bytes; blank and line breaks allowed.
bool plainText(std::string_view s, std::size_t limit) { return bounded(s, limit, true); }

// Bounds the name and address texts and requires an identifier for each of the three policy
// revisions; accepted policies are checked separately, by validAcceptedPolicies.
bool validMerchant(const MerchantSnapshot& m) {
  return bounded(m.LegalName, 240, false) && bounded(m.OperatingName, 240, true) && bounded(m.Address, 2000, false) &&
         identifier(m.TermsRevision) && identifier(m.PrivacyRevision) && identifier(m.RefundRevision);
}

// A failure text goes only with an outcome that failed.
bool validFailure(std::string_view status, std::string_view failure) {
  // An empty failure passes for any status; a non-empty one must fit 500 bytes and go with a
  // failed or canceled status, so a succeeded refund with a failure text is refused.
  if (!bounded(failure, kMaxFailureBytes, true)) return false;
  return failure.empty() || status == kRefundFailed || status == kRefundCanceled;
}

// The order's amounts add up, every sum free of overflow.
bool validOrderSums(const Order& o) {
  std::int64_t sum = 0;
  for (const ResolvedLine& line : o.Lines) {
    std::int64_t amount = 0;
    if (__builtin_mul_overflow(line.Quantity, line.UnitAmount, &amount)) return false;
    if (__builtin_add_overflow(sum, amount, &sum)) return false;
  }
  // Negative tax or shipping is refused even where the total would still balance.
  if (o.Subtotal != sum || o.Tax < 0 || o.Shipping < 0) return false;
  std::int64_t total = 0;
  if (__builtin_add_overflow(o.Subtotal, o.Tax, &total)) return false;
  if (__builtin_add_overflow(total, o.Shipping, &total)) return false;
  return total == o.Total;
}

// True when any line bills recurringly; validAcceptedPolicies then also demands the cancellation
// and subscription policies.
bool anyRecurring(const std::vector<ResolvedLine>& lines) {
  for (const ResolvedLine& l : lines) {
    if (l.Billing == kBillingRecurring) return true;
  }
  return false;
}

}  // namespace

// Checks one line against the order's currency, so running it over all lines keeps the order to
// one currency. Billing decides the interval: recurring needs month or year, one-time needs none,
// and any other billing fails.
bool validResolvedLine(std::string_view currency, const ResolvedLine& l) {
  if (!identifier(l.ProductID) || !bounded(l.ProductName, 160, false) || !validTaxCode(l.TaxCode)) return false;
  if (l.ProductKind != kKindSupport && l.ProductKind != kKindPhysical && l.ProductKind != kKindService) return false;
  if (!identifier(l.PriceID) || l.Currency != currency) return false;
  // A zero or negative unit price fails here, and quantity runs from 1 to 100.
  if (l.UnitAmount <= 0 || l.Quantity < 1 || l.Quantity > 100) return false;
  if (l.Billing == kBillingRecurring) {
    if (l.Interval != "month" && l.Interval != "year") return false;
  } else if (l.Billing == kBillingOneTime) {
    if (!l.Interval.empty()) return false;
  } else {
    return false;
  }
  if (l.TaxBehavior != "exclusive" && l.TaxBehavior != "inclusive") return false;
  if (!validInventoryMode(l.InventoryMode)) return false;
  // Variant name, SKU and selections belong only to a line with a variant; without one, all three
  // must be empty.
  if (!l.VariantID.empty()) {
    if (!identifier(l.VariantID) || !bounded(l.VariantName, 160, false) || !bounded(l.SKU, 128, false)) return false;
    if (l.Selections.size() > kMaxLineMapEntries) return false;
  } else if (!l.VariantName.empty() || !l.SKU.empty() || !l.Selections.empty()) {
    return false;
  }
  for (const auto& [option, value] : l.Selections) {
    if (!identifier(option) || !identifier(value)) return false;
  }
  // Customer data is allowed with or without a variant: at most eight fields, each value up to
  // 4096 bytes.
  if (l.CustomerData.size() > kMaxLineMapEntries) return false;
  for (const auto& [field, value] : l.CustomerData) {
    if (!identifier(field) || !plainText(value, 4096)) return false;
  }
  // The Stripe price is optional; when present it must be a Stripe identifier with the price_
  // prefix.
  return l.StripePriceID.empty() || stripeID(l.StripePriceID, "price_");
}

// At most six entries, each kind only once. Terms, privacy and refund are always required,
// shipping when a line is physical, and cancellation and subscription when a line recurs. Example:
// a recurring physical order needs six kinds, which fills the cap.
bool validAcceptedPolicies(const std::vector<PolicySnapshot>& policies, bool physical, bool recurring) {
  if (policies.size() > kMaxPolicies) return false;
  std::set<std::string_view> kinds;
  for (const PolicySnapshot& p : policies) {
    if (!validPolicyKind(p.Kind) || !identifier(p.Revision) || !validHTTPSURL(p.URL)) return false;
    // insert reports false for a kind already seen, so a duplicate kind fails the whole list.
    if (!kinds.insert(p.Kind).second) return false;
  }
  std::vector<std::string_view> required = {kPolicyTerms, kPolicyPrivacy, kPolicyRefund};
  if (physical) required.push_back(kPolicyShipping);
  if (recurring) {
    required.push_back(kPolicyCancellation);
    required.push_back(kPolicySubscription);
  }
  for (std::string_view kind : required) {
    if (!kinds.contains(kind)) return false;
  }
  return true;
}

// Either every field is empty, which passes only when emptyAllowed is true, or the address is
// complete: every field but Line2 is filled and Country is two bytes that upper-casing leaves
// unchanged. Example: "us" fails, "US" passes.
bool validAddress(bool emptyAllowed, const Address& a) {
  const std::pair<const std::string*, std::size_t> fields[] = {
      {&a.Name, 240},   {&a.Line1, 240},     {&a.Line2, 240}, {&a.City, 160},
      {&a.Region, 160}, {&a.PostalCode, 32}, {&a.Country, 2},
  };
  bool empty = true;
  for (const auto& [text, limit] : fields) {
    if (!plainText(*text, limit)) return false;
    // Stays true only while every field checked so far is empty.
    empty = empty && text->empty();
  }
  if (empty) return emptyAllowed;
  if (a.Name.empty() || a.Line1.empty() || a.City.empty() || a.Region.empty() || a.PostalCode.empty()) return false;
  return a.Country.size() == 2 && base::text::ToUpperSimple(a.Country) == a.Country;
}

// The amount runs from 1 up to one below the int64 maximum.
bool validSubscriptionAmount(std::string_view currency, std::string_view interval, std::int64_t amount) {
  return validCurrency(currency) && (interval == "month" || interval == "year") && amount >= 1 &&
         amount < std::numeric_limits<std::int64_t>::max();
}

bool validSubscriptionTimes(base::Time created, base::Time periodStart, base::Time periodEnd, base::Time cancelAt,
                            base::Time canceledAt) {
  // One second after the Unix epoch: the epoch itself stands for "unset" here.
  const base::Time floor = base::Time{} + std::chrono::seconds(1);
  // Creation and period start must be set; the period end must come strictly after the start, so a
  // zero-length period fails.
  if (created < floor || periodStart < floor || periodEnd <= periodStart) return false;
  // Cancellation times may stay unset; when set, they face the same floor.
  return (cancelAt == base::Time{} || cancelAt >= floor) && (canceledAt == base::Time{} || canceledAt >= floor);
}

bool Order::HasPhysicalFulfillment() const {
  for (const ResolvedLine& l : Lines) {
    if (l.ProductKind == kKindPhysical) return true;
  }
  return false;
}

// Checks run in this order: fields, then each line, then policies and sums, then the rules tying
// the status to the lines and to tracking. The first failure returns the shared bare error.
base::Result<void> Order::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (!identifier(ID) || !identifier(OrganizationID) || !identifier(UserID)) return bad;
  if (!validOrderStatus(Status) || !validCurrency(Currency)) return bad;
  if (Lines.empty() || Lines.size() > kMaxOrderLines) return bad;
  // CreatedAt must be set, and UpdatedAt may not come before it.
  if (!isSet(CreatedAt) || UpdatedAt < CreatedAt) return bad;
  if (!validMerchant(Merchant) || !validEmail(BillingEmail)) return bad;
  if (!validAddress(true, BillingAddress) || !validAddress(true, ShippingAddress)) return bad;
  // These Stripe identifiers are optional, and only their prefix is checked.
  if (!StripeCheckoutID.empty() && !StripeCheckoutID.starts_with("cs_")) return bad;
  if (!StripePaymentIntentID.empty() && !StripePaymentIntentID.starts_with("pi_")) return bad;
  if (!StripeSubscriptionID.empty() && !StripeSubscriptionID.starts_with("sub_")) return bad;
  if (!validOptionalHTTPSURL(ReceiptURL)) return bad;
  // Carrier and number come as a pair: both empty or both set.
  if (TrackingCarrier.empty() != TrackingNumber.empty()) return bad;
  if (!bounded(TrackingCarrier, 120, true) || !bounded(TrackingNumber, 240, true)) return bad;
  for (const ResolvedLine& l : Lines) {
    if (!validResolvedLine(Currency, l)) return bad;
  }
  const bool physical = HasPhysicalFulfillment();
  // An empty policy list is accepted; only a non-empty list must cover the required kinds.
  if (!Merchant.AcceptedPolicies.empty() &&
      !validAcceptedPolicies(Merchant.AcceptedPolicies, physical, anyRecurring(Lines))) {
    return bad;
  }
  if (!validOrderSums(*this)) return bad;
  // Packing and fulfilled need at least one physical line.
  if ((Status == kOrderPacking || Status == kOrderFulfilled) && !physical) return bad;
  // Tracking is allowed only in fulfilled, refund_pending or refunded.
  if (!TrackingCarrier.empty() && Status != kOrderFulfilled && Status != kOrderRefundPending &&
      Status != kOrderRefunded) {
    return bad;
  }
  return base::Ok();
}

base::Result<void> Customer::Validate() const {
  if (!identifier(OrganizationID) || !identifier(CreatedByUserID)) return base::Error(ErrInvalidValue);
  // An empty Stripe customer fails here because it lacks the cus_ prefix.
  if (!StripeCustomerID.starts_with("cus_") || StripeCustomerID.size() > 255) return base::Error(ErrInvalidValue);
  if (!isSet(CreatedAt) || UpdatedAt < CreatedAt) return base::Error(ErrInvalidValue);
  return base::Ok();
}

// Ties the Stripe refund identifier to the status. It must be empty while the refund is requested.
// A failed refund may lack one only if it carries a failure text. Every other case needs a re_
// identifier.
base::Result<void> Refund::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (!identifier(ID) || !identifier(OrderID) || !identifier(RequestedByUserID)) return bad;
  if (!validRefundStatus(Status) || !validRefundReason(Reason) || !validRefundableOrderStatus(PreviousOrderStatus)) {
    return bad;
  }
  if (Amount <= 0 || !validCurrency(Currency) || !stripeID(PaymentIntentID, "pi_")) return bad;
  if (!isSet(CreatedAt) || UpdatedAt < CreatedAt) return bad;
  if (!validFailure(Status, Failure)) return bad;
  if (Status == kRefundRequested) {
    if (!StripeRefundID.empty()) return bad;
  } else if (Status == kRefundFailed && StripeRefundID.empty()) {
    // Stripe refused to create it at all: failed, with Stripe's reason, and no Stripe refund.
    if (Failure.empty()) return bad;
  } else if (!stripeID(StripeRefundID, "re_")) {
    return bad;
  }
  return base::Ok();
}

// A snapshot always carries a re_ identifier and a positive amount; its status is checked with
// validProviderRefundStatus rather than the local refund check.
base::Result<void> RefundSnapshot::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (!stripeID(ID, "re_") || !identifier(RefundID) || !identifier(OrderID)) return bad;
  if (!stripeID(PaymentIntentID, "pi_") || Amount <= 0 || !validCurrency(Currency)) return bad;
  if (!validProviderRefundStatus(Status) || !validFailure(Status, Failure)) return bad;
  return base::Ok();
}

base::Result<void> Subscription::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (!identifier(OrganizationID) || !validSubscriptionID(ID) || !validCustomerID(CustomerID)) return bad;
  if (!validSubscriptionStatus(Status) || !validSubscriptionAmount(Currency, Interval, Amount)) return bad;
  if (!validSubscriptionTimes(CreatedAt, CurrentPeriodStart, CurrentPeriodEnd, CancelAt, CanceledAt)) return bad;
  // CreatedAt is at least one second past the epoch here, so this also forces UpdatedAt to be set.
  if (UpdatedAt < CreatedAt) return bad;
  return base::Ok();
}

// The same checks as Subscription, without the organization and UpdatedAt; Live is not checked.
base::Result<void> SubscriptionSnapshot::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (!validSubscriptionID(ID) || !validCustomerID(CustomerID)) return bad;
  if (!validSubscriptionStatus(Status) || !validSubscriptionAmount(Currency, Interval, Amount)) return bad;
  if (!validSubscriptionTimes(CreatedAt, CurrentPeriodStart, CurrentPeriodEnd, CancelAt, CanceledAt)) return bad;
  return base::Ok();
}

base::Result<void> CheckoutSnapshot::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (!stripeID(ID, "cs_") || !identifier(OrderID)) return bad;
  if (Status != kCheckoutOpen && Status != kCheckoutComplete && Status != kCheckoutExpired) return bad;
  if (PaymentStatus != kPaymentUnpaid && PaymentStatus != kPaymentPaid && PaymentStatus != kPaymentNotRequired) {
    return bad;
  }
  if (!validCurrency(Currency)) return bad;
  if (Subtotal < 0 || Discount < 0 || Tax < 0 || Shipping < 0 || Total < 0) return bad;
  if (!CustomerID.empty() && !validCustomerID(CustomerID)) return bad;
  if (!BillingEmail.empty() && !validEmail(BillingEmail)) return bad;
  if (!validAddress(true, BillingAddress) || !validAddress(true, ShippingAddress)) return bad;
  if (!PaymentIntentID.empty() && !stripeID(PaymentIntentID, "pi_")) return bad;
  if (!SubscriptionID.empty() && !validSubscriptionID(SubscriptionID)) return bad;
  if (!validOptionalHTTPSURL(ReceiptURL)) return bad;
  // All amounts are non-negative here, so only the additions can overflow.
  if (Discount > Subtotal) return bad;
  // Example: Subtotal 5000, Discount 1000, Tax 400 and Shipping 0 give 4400, which Total must
  // equal.
  std::int64_t total = Subtotal - Discount;
  if (__builtin_add_overflow(total, Tax, &total) || __builtin_add_overflow(total, Shipping, &total)) return bad;
  if (total != Total) return bad;
  // A complete session must name the customer, billing email and billing name; open or expired
  // sessions may lack them.
  if (Status == kCheckoutComplete && (CustomerID.empty() || BillingEmail.empty() || BillingAddress.Name.empty())) {
    return bad;
  }
  return base::Ok();
}

base::Result<void> StripeEvent::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (!stripeID(ID, "evt_") || !bounded(Type, 200, false) || !bounded(ObjectID, 255, false)) return bad;
  // The payload must be non-empty and at most 1 MiB.
  if (Payload.empty() || Payload.size() > 1048576) return bad;
  // ProcessedAt is either unset or not before ReceivedAt.
  if (!isSet(ReceivedAt) || (isSet(ProcessedAt) && ProcessedAt < ReceivedAt)) return bad;
  if (!bounded(Failure, kMaxFailureBytes, true)) return bad;
  return base::Ok();
}

base::Result<void> StripeEventStatus::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (!stripeID(ID, "evt_") || !bounded(Type, 200, false) || !bounded(ObjectID, 255, false)) return bad;
  if (!isSet(ReceivedAt) || (isSet(ProcessedAt) && ProcessedAt < ReceivedAt)) return bad;
  if (!bounded(Failure, kMaxFailureBytes, true)) return bad;
  // A failure text implies the event was processed, so a pending event carries none.
  if (!Failure.empty() && !isSet(ProcessedAt)) return bad;
  return base::Ok();
}

// Example: Received 10 with Pending 3, Succeeded 6 and Failed 1 passes only if OldestPending is
// set; with Pending 0 it must be unset.
base::Result<void> ReconciliationSummary::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (Received < 0 || Pending < 0 || Succeeded < 0 || Failed < 0) return bad;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(Pending, Succeeded, &sum) || __builtin_add_overflow(sum, Failed, &sum)) return bad;
  if (sum != Received) return bad;
  if ((Pending == 0) != (OldestPending == base::Time{})) return bad;
  return base::Ok();
}

}  // namespace tavermoss::commerce

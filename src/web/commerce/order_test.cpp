/*
 * Table-driven tests for the commerce records' Validate rules. Each record type gets a valid base
 * value, and each case names one change to it and whether the changed record must still pass. The
 * Order table is the largest and probes sums, limits and cross-field rules. The helpers resum,
 * policies and recurringLine keep the other fields consistent, so only the probed rule decides a
 * case. Boundary pairs such as 32 and 33 lines, or 4096 and 4097 bytes, fix where each limit lies.
 * The overflow cases check that a wrapped 64-bit sum never passes as equal.
 */
#include "web/commerce/order.h"

#include "web/commerce/errors.h"
#include "web/commerce/rules.h"
#include "web/commerce/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tavermoss::commerce {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::ExpectRuleCases;
using testing::T0;

// The largest int64 value, used to push amounts and sums to the edge of 64-bit overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Sets the sums of an order after its lines changed.
void resum(Order& o) {
  o.Subtotal = 0;
  // Plain signed arithmetic, so this is only used with amounts that cannot overflow; the overflow
  // cases set their sums by hand instead.
  for (const auto& l : o.Lines) o.Subtotal += l.UnitAmount * l.Quantity;
  o.Total = o.Subtotal + o.Tax + o.Shipping;
}

// One snapshot per kind, in the given order, with revision "<kind>-r1" and an https address; a
// case then fails only on which kinds it lists, and a repeated kind gives a repeated snapshot.
std::vector<PolicySnapshot> policies(const std::vector<std::string>& kinds) {
  std::vector<PolicySnapshot> out;
  for (const auto& k : kinds) {
    out.push_back({.Kind = k, .Revision = k + "-r1", .URL = "https://shop.example/policies/" + k});
  }
  return out;
}

ResolvedLine recurringLine() {
  // The support line alone has no physical fulfilment (see PhysicalFulfilmentFollowsTheLineKinds),
  // so an order of just this line needs no shipping policy, but being monthly recurring it needs
  // cancellation and subscription.
  ResolvedLine l = testing::SupportLine();
  l.Billing = "recurring";
  l.Interval = "month";
  return l;
}

TEST(OrderRule, Cases) {
  // A tee line of quantity 2 makes the base order physical; cases treat Lines[0] as the variant
  // line with a SKU and Lines[1] as the support line without a variant.
  Order physical = testing::PendingOrder("order_1", {testing::TeeLine(2), testing::SupportLine()});
  // Each entry gives a case name, a change made to the base order and whether the changed order is
  // expected to pass.
  ExpectRuleCases<Order>(
      physical,
      {
          {"valid as made", [](Order&) {}, true},
          {"32 lines",
           [](Order& o) {
             // 32 lines is accepted and 33 is refused by the next case; resum keeps the totals
             // matching the new lines.
             o.Lines.assign(32, testing::TeeLine());
             resum(o);
           },
           true},
          {"33 lines",
           [](Order& o) {
             o.Lines.assign(33, testing::TeeLine());
             resum(o);
           },
           false},
          {"no lines",
           [](Order& o) {
             // An empty order fails even though resum leaves its sums consistent.
             o.Lines.clear();
             resum(o);
           },
           false},
          {"quantity 0",
           [](Order& o) {
             // Quantity must lie within 1 to 100: 0 and 101 fail, while 100 passes.
             o.Lines[0].Quantity = 0;
             resum(o);
           },
           false},
          {"quantity 100",
           [](Order& o) {
             o.Lines[0].Quantity = 100;
             resum(o);
           },
           true},
          {"quantity 101",
           [](Order& o) {
             o.Lines[0].Quantity = 101;
             resum(o);
           },
           false},
          {"subtotal one below the lines", [](Order& o) { o.Subtotal -= 1, o.Total -= 1; }, false},
          {"tax and shipping added", [](Order& o) { o.Tax = 120, o.Shipping = 450, o.Total += 570; }, true},
          {"tax -1", [](Order& o) { o.Tax = -1, o.Total -= 1; }, false},
          {"total only equal after a signed overflow",
           [](Order& o) {
             // Tax at the int64 maximum makes Subtotal + Tax + Shipping overflow, and the order
             // must fail rather than match a Total equal to the wrapped result.
             o.Tax = kMax;
             // Written as Subtotal + min - 1 so the test itself does not overflow; max equals min
             // - 1 modulo 2^64, so this is what the wrapped Subtotal + max would be with zero
             // Shipping.
             o.Total = o.Subtotal + std::numeric_limits<std::int64_t>::min() - 1;  // the wrapped sum
           },
           false},
          {"line amount overflowing",
           [](Order& o) {
             // kMax / 2 + 1 is 2^62, and 2^62 × 2 = 2^63 is one past the maximum, which wraps to
             // the int64 minimum; Subtotal and Total are set to that value so only an overflow
             // check on the line product can refuse the order.
             o.Lines = {testing::SupportLine(kMax / 2 + 1)};
             o.Lines[0].Quantity = 2;
             o.Subtotal = o.Total = std::numeric_limits<std::int64_t>::min();  // the wrapped product
           },
           false},
          {"running sum overflowing",
           [](Order& o) {
             // The running sum of kMax and 1 passes the maximum and wraps to the minimum, which
             // Subtotal and Total are made to equal.
             o.Lines = {testing::SupportLine(kMax), testing::SupportLine(1)};
             o.Subtotal = o.Total = std::numeric_limits<std::int64_t>::min();  // the wrapped sum
           },
           false},
          {"line in another currency", [](Order& o) { o.Lines[1].Currency = "usd"; }, false},
          {"order currency in capitals",
           [](Order& o) {
             // Currencies must equal their own lower-case form (validCurrency), so "EUR" fails
             // even when every line agrees with the order.
             o.Currency = "EUR";
             for (auto& l : o.Lines) l.Currency = "EUR";
           },
           false},
          {"update before creation", [](Order& o) { o.UpdatedAt = T0() - 1ns; }, false},
          {"billing e-mail with display name", [](Order& o) { o.BillingEmail = "Jo <buyer@example.com>"; }, false},
          {"no billing e-mail", [](Order& o) { o.BillingEmail = ""; }, false},
          {"blank legal name", [](Order& o) { o.Merchant.LegalName = " "; }, false},
          {"merchant address of 2001 bytes", [](Order& o) { o.Merchant.Address = std::string(2001, 'a'); }, false},
          {"terms revision out of shape", [](Order& o) { o.Merchant.TermsRevision = "t r"; }, false},
          {"unknown status", [](Order& o) { o.Status = "shipped"; }, false},
          {"session of another kind", [](Order& o) { o.StripeCheckoutID = "pi_1"; }, false},
          {"session prefix alone", [](Order& o) { o.StripeCheckoutID = "cs_"; }, true},
          {"plain-http receipt", [](Order& o) { o.ReceiptURL = "http://pay.example/r"; }, false},
          // Status and fulfilment.
          {"packing with only support lines",
           [](Order& o) {
             // Packing needs physical fulfilment; an order of support lines alone has none, so
             // "packing" is refused here while the base order may pack.
             o.Lines = {testing::SupportLine()};
             resum(o);
             o.Status = "packing";
           },
           false},
          {"packing physical", [](Order& o) { o.Status = "packing"; }, true},
          {"paid physical with a carrier",
           [](Order& o) { o.Status = "paid", o.TrackingCarrier = "Post", o.TrackingNumber = "1"; }, false},
          {"fulfilled with carrier and no number", [](Order& o) { o.Status = "fulfilled", o.TrackingCarrier = "Post"; },
           false},
          {"fulfilled with carrier and number",
           [](Order& o) { o.Status = "fulfilled", o.TrackingCarrier = "Post", o.TrackingNumber = "RR1"; }, true},
          {"refunded keeps its tracking",
           [](Order& o) { o.Status = "refunded", o.TrackingCarrier = "Post", o.TrackingNumber = "RR1"; }, true},
          {"carrier of 121 bytes",
           [](Order& o) { o.Status = "fulfilled", o.TrackingCarrier = std::string(121, 'c'), o.TrackingNumber = "1"; },
           false},
          // Accepted policies.
          {"physical order with its four policies",
           [](Order& o) {
             // A physical one-time order passes with terms, privacy, refund and shipping; the next
             // cases drop refund or shipping, repeat a kind, or exceed six entries.
             o.Merchant.AcceptedPolicies = policies({"terms", "privacy", "refund", "shipping"});
           },
           true},
          {"policies without refund",
           [](Order& o) {
             o.Merchant.AcceptedPolicies = policies({"terms", "privacy", "shipping"});
           },
           false},
          {"physical order without shipping policy",
           [](Order& o) {
             o.Merchant.AcceptedPolicies = policies({"terms", "privacy", "refund"});
           },
           false},
          {"terms twice",
           [](Order& o) {
             // Kinds must be distinct: five entries stay within the limit of six, yet the repeated
             // terms fails.
             o.Merchant.AcceptedPolicies = policies({"terms", "terms", "privacy", "refund", "shipping"});
           },
           false},
          {"seven policies",
           [](Order& o) {
             // Seven entries exceed the limit of six, and terms is also repeated.
             o.Merchant.AcceptedPolicies =
                 policies({"terms", "privacy", "refund", "shipping", "cancellation", "subscription", "terms"});
           },
           false},
          {"recurring order without subscription policies",
           [](Order& o) {
             // A recurring order needs cancellation and subscription besides terms, privacy and
             // refund; this one lists only those three.
             o.Lines = {recurringLine()};
             resum(o);
             o.Merchant.AcceptedPolicies = policies({"terms", "privacy", "refund"});
           },
           false},
          {"recurring order with its five policies",
           [](Order& o) {
             o.Lines = {recurringLine()};
             resum(o);
             // No shipping policy is needed because the recurring support line is not physical.
             o.Merchant.AcceptedPolicies = policies({"terms", "privacy", "refund", "cancellation", "subscription"});
           },
           true},
          {"policy at a plain-http address",
           [](Order& o) {
             o.Merchant.AcceptedPolicies = policies({"terms", "privacy", "refund", "shipping"});
             // Every policy address must pass validHTTPSURL, so one plain-http URL fails the whole
             // list.
             o.Merchant.AcceptedPolicies[0].URL = "http://shop.example/terms";
           },
           false},
          // Addresses.
          {"billing address with only a second line", [](Order& o) { o.BillingAddress.Line2 = "Flat 2"; }, false},
          {"whole billing address", [](Order& o) { o.BillingAddress = testing::Home(); }, true},
          {"lower-case country",
           [](Order& o) {
             // Home() is a whole address that passes; each case below breaks one of its fields.
             // The country must be two upper-case bytes, so "gb" fails.
             o.ShippingAddress = testing::Home();
             o.ShippingAddress.Country = "gb";
           },
           false},
          {"address without region",
           [](Order& o) {
             o.ShippingAddress = testing::Home();
             o.ShippingAddress.Region = "";
           },
           false},
          {"postal code of 33 bytes",
           [](Order& o) {
             o.ShippingAddress = testing::Home();
             o.ShippingAddress.PostalCode = std::string(33, '1');
           },
           false},
          // Lines.
          {"line without variant but with SKU", [](Order& o) { o.Lines[1].SKU = "SUP"; }, false},
          {"line without variant but with selections",
           [](Order& o) {
             // A line without a variant may carry neither a SKU nor selections; only variant lines
             // like Lines[0] have them.
             o.Lines[1].Selections = {{"size", "small"}};
           },
           false},
          {"variant line without SKU", [](Order& o) { o.Lines[0].SKU = ""; }, false},
          {"customer data of 4096 bytes",
           [](Order& o) {
             // 4096 bytes of customer data pass and 4097 fail; the later cases show that line
             // breaks and a blank value are accepted in this field.
             o.Lines[0].CustomerData = {{"engraving", std::string(4096, 'e')}};
           },
           true},
          {"customer data of 4097 bytes",
           [](Order& o) {
             o.Lines[0].CustomerData = {{"engraving", std::string(4097, 'e')}};
           },
           false},
          {"customer data with a line break",
           [](Order& o) {
             o.Lines[0].CustomerData = {{"engraving", "to Jo\nlove"}};
           },
           true},
          {"blank customer data",
           [](Order& o) {
             o.Lines[0].CustomerData = {{"engraving", " "}};
           },
           true},
          {"line without tax code", [](Order& o) { o.Lines[1].TaxCode = ""; }, false},
          {"Stripe price of the right kind", [](Order& o) { o.Lines[1].StripePriceID = "price_1"; }, true},
          {"Stripe price of another kind", [](Order& o) { o.Lines[1].StripePriceID = "prod_1"; }, false},
          {"line amount 0",
           [](Order& o) {
             // A unit amount of 0 fails even with the sums kept consistent by resum.
             o.Lines[1].UnitAmount = 0;
             resum(o);
           },
           false},
      });
}

TEST(OrderRule, PhysicalFulfilmentFollowsTheLineKinds) {
  // An order mixing a support line with a tee line has physical fulfilment; support lines alone do
  // not.
  EXPECT_TRUE(testing::PendingOrder("order_1", {testing::SupportLine(), testing::TeeLine()}).HasPhysicalFulfillment());
  EXPECT_FALSE(testing::PendingOrder("order_1", {testing::SupportLine()}).HasPhysicalFulfillment());
}

TEST(CustomerRule, Cases) {
  // stripeID requires fewer than 256 bytes: "cus_" plus 251 characters is 255 bytes and passes,
  // while plus 252 it is 256 and fails. The ID must also begin with "cus_", so "acct_1" fails.
  ExpectRuleCases<Customer>(
      Customer{.OrganizationID = "org_buyer",
               .CreatedByUserID = "user_buyer",
               .StripeCustomerID = "cus_123",
               .CreatedAt = T0(),
               .UpdatedAt = T0()},
      {
          {"valid", [](Customer&) {}, true},
          {"customer of another kind", [](Customer& c) { c.StripeCustomerID = "acct_1"; }, false},
          {"customer of 255 bytes", [](Customer& c) { c.StripeCustomerID = "cus_" + std::string(251, 'x'); }, true},
          {"customer of 256 bytes", [](Customer& c) { c.StripeCustomerID = "cus_" + std::string(252, 'x'); }, false},
          {"update before creation", [](Customer& c) { c.UpdatedAt = T0() - 1s; }, false},
      });
}

TEST(RefundRule, Cases) {
  // The base refund is still "requested": it has no Stripe refund and no failure text, and it was
  // taken from a paid order.
  const Refund requested{.ID = "refund_1",
                         .OrderID = "order_1",
                         .RequestedByUserID = "user_staff",
                         .PaymentIntentID = "pi_1",
                         .Currency = "eur",
                         .Reason = "requested_by_customer",
                         .Status = "requested",
                         .PreviousOrderStatus = "paid",
                         .Amount = 2500,
                         .CreatedAt = T0(),
                         .UpdatedAt = T0()};
  // The cases tie StripeRefundID to the status: absent while requested, present once succeeded or
  // failed. Failure is allowed when failed but not when succeeded, and 501 bytes is too long. The
  // previous order status must be refundable (paid, packing or fulfilled), so pending fails.
  ExpectRuleCases<Refund>(
      requested,
      {
          {"requested", [](Refund&) {}, true},
          {"requested with a Stripe refund", [](Refund& r) { r.StripeRefundID = "re_1"; }, false},
          {"succeeded without a Stripe refund", [](Refund& r) { r.Status = "succeeded"; }, false},
          {"succeeded", [](Refund& r) { r.Status = "succeeded", r.StripeRefundID = "re_1"; }, true},
          {"failed with a failure text",
           [](Refund& r) { r.Status = "failed", r.StripeRefundID = "re_1", r.Failure = "card expired"; }, true},
          {"succeeded with a failure text",
           [](Refund& r) { r.Status = "succeeded", r.StripeRefundID = "re_1", r.Failure = "odd"; }, false},
          {"failure of 501 bytes",
           [](Refund& r) { r.Status = "failed", r.StripeRefundID = "re_1", r.Failure = std::string(501, 'f'); }, false},
          {"from a pending order", [](Refund& r) { r.PreviousOrderStatus = "pending"; }, false},
          {"unknown reason", [](Refund& r) { r.Reason = "changed_mind"; }, false},
          {"amount 0", [](Refund& r) { r.Amount = 0; }, false},
          {"without payment intent", [](Refund& r) { r.PaymentIntentID = ""; }, false},
      });
  // Snapshots take only provider statuses, so the store's own "requested" is refused; Failure is
  // allowed with canceled but not with pending.
  ExpectRuleCases<RefundSnapshot>(
      RefundSnapshot{.ID = "re_1",
                     .RefundID = "refund_1",
                     .OrderID = "order_1",
                     .PaymentIntentID = "pi_1",
                     .Currency = "eur",
                     .Status = "pending",
                     .Amount = 2500},
      {
          {"pending", [](RefundSnapshot&) {}, true},
          {"requested is no provider status", [](RefundSnapshot& s) { s.Status = "requested"; }, false},
          {"canceled with a failure", [](RefundSnapshot& s) { s.Status = "canceled", s.Failure = "by staff"; }, true},
          {"pending with a failure", [](RefundSnapshot& s) { s.Failure = "odd"; }, false},
          {"without Stripe refund", [](RefundSnapshot& s) { s.ID = ""; }, false},
      });
}

TEST(SubscriptionRule, Cases) {
  // The base is a monthly subscription of 900 in eur whose period runs 720 hours, i.e. 30 days.
  const Subscription sub{.ID = "sub_1",
                         .OrganizationID = "org_buyer",
                         .CustomerID = "cus_1",
                         .Status = "active",
                         .Currency = "eur",
                         .Interval = "month",
                         .Amount = 900,
                         .CurrentPeriodStart = T0(),
                         .CurrentPeriodEnd = At(720h),
                         .CreatedAt = T0(),
                         .UpdatedAt = T0()};
  // The earliest accepted time is one second past the default base::Time. Creation and period
  // start may equal it but not precede it, and the cancel times must be unset or at or after it.
  const base::Time floor = base::Time{} + 1s;
  // Amounts must stay below kMax: kMax fails and kMax - 1 passes. The interval must be month or
  // year, so week fails.
  ExpectRuleCases<Subscription>(
      sub, {
               {"valid", [](Subscription&) {}, true},
               {"period end equal to its start", [](Subscription& s) { s.CurrentPeriodEnd = T0(); }, false},
               {"amount of the largest 64-bit value", [](Subscription& s) { s.Amount = kMax; }, false},
               {"amount one below it", [](Subscription& s) { s.Amount = kMax - 1; }, true},
               {"weekly", [](Subscription& s) { s.Interval = "week"; }, false},
               {"created at the floor", [floor](Subscription& s) { s.CreatedAt = floor, s.CurrentPeriodStart = floor; },
                true},
               {"created before the floor", [floor](Subscription& s) { s.CreatedAt = floor - 1ns; }, false},
               {"cancel time unset or at the floor",
                [floor](Subscription& s) { s.CancelAt = floor, s.CanceledAt = {}; }, true},
               {"cancel time before the floor", [floor](Subscription& s) { s.CanceledAt = floor - 1ns; }, false},
               {"unknown status", [](Subscription& s) { s.Status = "cancelled"; }, false},
               {"updated before creation", [](Subscription& s) { s.UpdatedAt = T0() - 1s; }, false},
               {"organization out of shape", [](Subscription& s) { s.OrganizationID = ""; }, false},
               {"customer of another kind", [](Subscription& s) { s.CustomerID = "sub_1"; }, false},
           });
  // A snapshot's period must end after it starts and its creation must be set; 8760 hours is 365
  // days for the yearly interval.
  ExpectRuleCases<SubscriptionSnapshot>(
      SubscriptionSnapshot{.ID = "sub_1",
                           .CustomerID = "cus_1",
                           .Status = "trialing",
                           .Currency = "eur",
                           .Interval = "year",
                           .Amount = 9000,
                           .CurrentPeriodStart = T0(),
                           .CurrentPeriodEnd = At(8760h),
                           .CreatedAt = T0()},
      {
          {"valid", [](SubscriptionSnapshot&) {}, true},
          {"period end before start", [](SubscriptionSnapshot& s) { s.CurrentPeriodEnd = T0() - 1s; }, false},
          {"unset creation", [](SubscriptionSnapshot& s) { s.CreatedAt = {}; }, false},
      });
}

TEST(CheckoutSnapshotRule, Cases) {
  // Base totals: 2500 + 500 + 400 = 3400. A discount of 2500 gives 2500 - 2500 + 500 + 400 = 900
  // and passes. A discount of 2501 exceeds the subtotal and fails even with the matching total of
  // 899.
  const CheckoutSnapshot complete{.ID = "cs_1",
                                  .OrderID = "order_1",
                                  .CustomerID = "cus_1",
                                  .BillingEmail = "buyer@example.com",
                                  .Status = "complete",
                                  .PaymentStatus = "paid",
                                  .Currency = "eur",
                                  .PaymentIntentID = "pi_1",
                                  .Subtotal = 2500,
                                  .Tax = 500,
                                  .Shipping = 400,
                                  .Total = 3400,
                                  .BillingAddress = testing::Home()};
  // A complete session needs a customer, a billing e-mail and a billing name; an open one may lack
  // all three.
  ExpectRuleCases<CheckoutSnapshot>(
      complete,
      {
          {"complete", [](CheckoutSnapshot&) {}, true},
          {"complete without customer", [](CheckoutSnapshot& s) { s.CustomerID = ""; }, false},
          {"complete without e-mail", [](CheckoutSnapshot& s) { s.BillingEmail = ""; }, false},
          {"complete without billing name", [](CheckoutSnapshot& s) { s.BillingAddress = {}; }, false},
          {"open without customer, e-mail or address",
           [](CheckoutSnapshot& s) {
             s.Status = "open", s.CustomerID = "", s.BillingEmail = "", s.BillingAddress = {};
           },
           true},
          {"discount within the subtotal", [](CheckoutSnapshot& s) { s.Discount = 2500, s.Total = 900; }, true},
          {"discount above the subtotal", [](CheckoutSnapshot& s) { s.Discount = 2501, s.Total = 899; }, false},
          {"total off by one", [](CheckoutSnapshot& s) { s.Total += 1; }, false},
          {"sum overflowing", [](CheckoutSnapshot& s) { s.Tax = kMax, s.Total = kMax; }, false},
          {"negative shipping", [](CheckoutSnapshot& s) { s.Shipping = -400, s.Total = 2600; }, false},
          {"unknown status", [](CheckoutSnapshot& s) { s.Status = "done"; }, false},
          {"unknown payment status", [](CheckoutSnapshot& s) { s.PaymentStatus = "pending"; }, false},
          {"payment intent of another kind", [](CheckoutSnapshot& s) { s.PaymentIntentID = "ch_1"; }, false},
          {"subscription", [](CheckoutSnapshot& s) { s.SubscriptionID = "sub_1"; }, true},
          {"plain-http receipt", [](CheckoutSnapshot& s) { s.ReceiptURL = "http://pay.example/r"; }, false},
          {"session of another kind", [](CheckoutSnapshot& s) { s.ID = "pi_1"; }, false},
      });
}

TEST(StripeEventRule, Cases) {
  // The payload limit is 1 MiB: 1048576 bytes pass and one more byte fails. An ID of "evt_" plus
  // 252 characters is 256 bytes and fails. Processing may not come before receipt.
  ExpectRuleCases<StripeEvent>(
      StripeEvent{
          .ID = "evt_1", .Type = "checkout.session.completed", .ObjectID = "cs_1", .Payload = "{}", .ReceivedAt = T0()},
      {
          {"pending", [](StripeEvent&) {}, true},
          {"processed with a failure", [](StripeEvent& e) { e.ProcessedAt = At(1s), e.Failure = "x"; }, true},
          {"processed before receipt", [](StripeEvent& e) { e.ProcessedAt = T0() - 1ns; }, false},
          {"empty payload", [](StripeEvent& e) { e.Payload = ""; }, false},
          {"payload of 1 MiB", [](StripeEvent& e) { e.Payload = std::string(1048576, ' '); }, true},
          {"payload over 1 MiB", [](StripeEvent& e) { e.Payload = std::string(1048577, ' '); }, false},
          {"identifier of 256 bytes", [](StripeEvent& e) { e.ID = "evt_" + std::string(252, 'e'); }, false},
          {"blank type", [](StripeEvent& e) { e.Type = " "; }, false},
          {"unset receipt", [](StripeEvent& e) { e.ReceivedAt = {}; }, false},
      });
  // A failure text is accepted only once ProcessedAt is set.
  ExpectRuleCases<StripeEventStatus>(
      StripeEventStatus{.ID = "evt_1", .Type = "refund.updated", .ObjectID = "re_1", .ReceivedAt = T0()},
      {
          {"pending", [](StripeEventStatus&) {}, true},
          {"failure without processing time", [](StripeEventStatus& e) { e.Failure = "rejected"; }, false},
          {"failure once processed", [](StripeEventStatus& e) { e.Failure = "rejected", e.ProcessedAt = T0(); }, true},
      });
}

TEST(ReconciliationSummaryRule, Cases) {
  // The default summary, with every count zero and no oldest time, is a valid empty inbox. The
  // cases expect Received to equal the per-state counts together and no count to be below zero.
  // OldestPending must be set exactly when something is pending.
  ExpectRuleCases<ReconciliationSummary>(
      ReconciliationSummary{},
      {
          {"empty inbox", [](ReconciliationSummary&) {}, true},
          {"one pending without oldest time", [](ReconciliationSummary& s) { s.Received = 1, s.Pending = 1; }, false},
          {"one pending with oldest time",
           [](ReconciliationSummary& s) { s.Received = 1, s.Pending = 1, s.OldestPending = T0(); }, true},
          {"oldest time with nothing pending",
           [](ReconciliationSummary& s) { s.Received = 1, s.Succeeded = 1, s.OldestPending = T0(); }, false},
          {"counts not adding up", [](ReconciliationSummary& s) { s.Received = 2, s.Failed = 1; }, false},
          {"negative count", [](ReconciliationSummary& s) { s.Received = 0, s.Failed = 1, s.Succeeded = -1; }, false},
      });
}

}  // namespace
}  // namespace tavermoss::commerce

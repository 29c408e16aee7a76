// Valid records for the commerce tests: each test starts from one and breaks or changes
// exactly what it is about. Shared by this package's tests and the store's.
#pragma once

#include "base/clock/clock.h"
#include "base/timefmt/timefmt.h"
#include "web/commerce/cart.h"
#include "web/commerce/catalog.h"
#include "web/commerce/errors.h"
#include "web/commerce/merchant.h"
#include "web/commerce/order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerce::testing {

// 2026-03-01T10:00:00Z, the time every record below is made at.
inline base::Time T0() { return base::timefmt::ParseRFC3339("2026-03-01T10:00:00Z").value(); }
inline base::Time At(std::chrono::nanoseconds after) { return T0() + after; }

// An active physical product with a size option and an engraving field.
inline Product TeeShirt() {
  return Product{
      .ID = "product_tee",
      .Slug = "tee-shirt",
      .Kind = "physical",
      .TaxCode = "txcd_99999999",
      .Name = "Tee shirt",
      .Summary = "Soft cotton",
      .Description = "A plain tee.",
      .Status = "active",
      .InventoryMode = "finite",
      .Options = {Option{.ID = "size",
                         .Label = "Size",
                         .Required = true,
                         .Values = {{.ID = "small", .Label = "Small"}, {.ID = "large", .Label = "Large"}}}},
      .CustomerFields = {CustomerField{.ID = "engraving", .Label = "Engraving", .Kind = "text", .MaxBytes = 40}},
      .Revision = 1,
      .CreatedAt = T0(),
      .UpdatedAt = T0(),
  };
}

// An active support product without options, sold by product-wide prices.
inline Product Support() {
  return Product{
      .ID = "product_support",
      .Slug = "support",
      .Kind = "support",
      .TaxCode = "txcd_10000000",
      .Name = "Support",
      .Status = "active",
      .InventoryMode = "unlimited",
      .Revision = 1,
      .CreatedAt = T0(),
      .UpdatedAt = T0(),
  };
}

inline Variant SmallTee() {
  return Variant{
      .ID = "variant_tee_small",
      .ProductID = "product_tee",
      .SKU = "TEE-S",
      .Name = "Small tee",
      .Selections = {{"size", "small"}},
      .Inventory = "finite",
      .Status = "active",
      .Revision = 1,
      .CreatedAt = T0(),
      .UpdatedAt = T0(),
  };
}

// A one-time price of 25.00 EUR for the small tee.
inline Price SmallTeePrice() {
  return Price{
      .ID = "price_tee_small",
      .ProductID = "product_tee",
      .VariantID = "variant_tee_small",
      .Currency = "eur",
      .UnitAmount = 2500,
      .Billing = "one_time",
      .TaxBehavior = "exclusive",
      .Active = true,
      .CreatedAt = T0(),
  };
}

// A product-wide price of support chosen by the buyer between 5.00 and 50.00 EUR.
inline Price SupportPrice() {
  return Price{
      .ID = "price_support",
      .ProductID = "product_support",
      .Currency = "eur",
      .CustomerSet = true,
      .MinimumAmount = 500,
      .MaximumAmount = 5000,
      .Billing = "one_time",
      .TaxBehavior = "inclusive",
      .Active = true,
      .CreatedAt = T0(),
  };
}

// The resolved line of quantity small tees at 25.00 EUR.
inline ResolvedLine TeeLine(std::int64_t quantity = 1) {
  return ResolvedLine{
      .ProductID = "product_tee",
      .ProductName = "Tee shirt",
      .ProductKind = "physical",
      .TaxCode = "txcd_99999999",
      .VariantID = "variant_tee_small",
      .VariantName = "Small tee",
      .SKU = "TEE-S",
      .PriceID = "price_tee_small",
      .Currency = "eur",
      .UnitAmount = 2500,
      .Quantity = quantity,
      .Billing = "one_time",
      .TaxBehavior = "exclusive",
      .InventoryMode = "finite",
      .Selections = {{"size", "small"}},
  };
}

// A one-time support line of amount, needing no stock.
inline ResolvedLine SupportLine(std::int64_t amount = 1000) {
  return ResolvedLine{
      .ProductID = "product_support",
      .ProductName = "Support",
      .ProductKind = "support",
      .TaxCode = "txcd_10000000",
      .PriceID = "price_support",
      .Currency = "eur",
      .UnitAmount = amount,
      .Quantity = 1,
      .Billing = "one_time",
      .TaxBehavior = "inclusive",
      .InventoryMode = "unlimited",
  };
}

inline MerchantSnapshot Merchant() {
  return MerchantSnapshot{
      .LegalName = "Tavermoss Ltd",
      .Address = "1 Quay Street, Harbourtown",
      .TermsRevision = "terms-2026-01",
      .PrivacyRevision = "privacy-2026-01",
      .RefundRevision = "refund-2026-01",
  };
}

// A pending order of the given lines, its sums made to match and no tax or shipping.
inline Order PendingOrder(std::string id, std::vector<ResolvedLine> lines) {
  Order o{
      .ID = std::move(id),
      .OrganizationID = "org_buyer",
      .UserID = "user_buyer",
      .Status = "pending",
      .Currency = "eur",
      .Lines = std::move(lines),
      .Merchant = Merchant(),
      .BillingEmail = "buyer@example.com",
      .CreatedAt = T0(),
      .UpdatedAt = T0(),
  };
  for (const ResolvedLine& l : o.Lines) o.Subtotal += l.UnitAmount * l.Quantity;
  o.Total = o.Subtotal;
  return o;
}

// Staff's request, made at `at`, for the whole of a paid order back.
inline Refund FullRefund(const Order& o, std::string id, base::Time at) {
  return Refund{.ID = std::move(id),
                .OrderID = o.ID,
                .RequestedByUserID = "user_staff_1",
                .PaymentIntentID = o.StripePaymentIntentID,
                .Currency = o.Currency,
                .Reason = "requested_by_customer",
                .Status = "requested",
                .PreviousOrderStatus = o.Status,
                .Amount = o.Total,
                .CreatedAt = at,
                .UpdatedAt = at};
}

// Stripe's word on a subscription of 9.00 a month for the customer, begun at T0.
inline SubscriptionSnapshot MonthlySnapshot(std::string id = "sub_1", std::string customer = "cus_1") {
  return SubscriptionSnapshot{.ID = std::move(id),
                              .CustomerID = std::move(customer),
                              .Status = "active",
                              .Currency = "eur",
                              .Interval = "month",
                              .Amount = 900,
                              .CurrentPeriodStart = T0(),
                              .CurrentPeriodEnd = At(std::chrono::hours(720)),
                              .CreatedAt = T0()};
}

inline Address Home() {
  return Address{.Name = "Jo Buyer",
                 .Line1 = "2 Hill Road",
                 .City = "Lakeside",
                 .Region = "North",
                 .PostalCode = "12345",
                 .Country = "GB"};
}

// One row of a rule's table: how a valid record is changed, and whether the rule then holds.
template <class R>
struct RuleCase {
  std::string name;
  std::function<void(R&)> change;
  bool ok;
};

// Each case starts from base. A broken rule answers ErrInvalidValue itself, never a detail.
template <class R>
void ExpectRuleCases(const R& base, const std::vector<RuleCase<R>>& cases) {
  for (const auto& c : cases) {
    R r = base;
    c.change(r);
    auto got = r.Validate();
    if (c.ok) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrInvalidValue)) << c.name;
    EXPECT_EQ(got.error().Message(), "commerce: invalid value") << c.name;
  }
}

}  // namespace tavermoss::commerce::testing

// The rows of an order's lines, as the buyer's order record, the staff order page and the
// storefront's order review show them. Each row names the product (and variant), then the
// quantity, unit amount and line total; the pages differ only in the card's class, where
// the billing words stand, how the SKU is shown and whether the chosen options and the
// buyer's fields follow.
#pragma once

#include "internal/site/commerce_views.h"
#include "vintra/writer.h"

#include <span>
#include <string_view>

namespace tavermoss::site {

struct OrderLineStyle {
  // Where the billing word (and interval) stands, if anywhere.
  enum class Billing { Hidden, LabelAbove, HelpBelow };
  // How the SKU is shown when a line has one.
  enum class SKU { Hidden, OwnParagraph, AfterTotal };

  std::string_view articleClass;
  Billing billing = Billing::Hidden;
  SKU sku = SKU::Hidden;
  // The option selections and the buyer's fields, each as a definition list.
  bool fields = false;
};

// The buyer's order record on the account's order page.
inline constexpr OrderLineStyle kAccountOrderLines{.articleClass = "content-card billing-line",
                                                   .billing = OrderLineStyle::Billing::LabelAbove,
                                                   .sku = OrderLineStyle::SKU::OwnParagraph,
                                                   .fields = true};
// The staff order page.
inline constexpr OrderLineStyle kStaffOrderLines{.articleClass = "content-card",
                                                 .billing = OrderLineStyle::Billing::HelpBelow,
                                                 .sku = OrderLineStyle::SKU::AfterTotal,
                                                 .fields = true};
// The storefront's review of a cart before checkout.
inline constexpr OrderLineStyle kCartReviewLines{.articleClass = "billing-line"};

// One article per line, in the lines' order; every value is escaped.
void OrderLineRows(vintra::Writer& out, std::span<const BillingLineView> lines, const OrderLineStyle& style);

}  // namespace tavermoss::site

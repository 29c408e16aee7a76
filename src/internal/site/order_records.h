// Stored commerce records as people read them: money texts, status and kind labels, the
// order record view shared by the buyer's order page, the storefront and staff pages.
// Pure functions: no store access, no failure.
#pragma once

#include "internal/site/commerce_views.h"
#include "web/commerce/merchant.h"
#include "web/commerce/order.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::site {

// "USD 1234.56": the upper-case currency, a blank, whole units, a point and two digits.
// Every currency is shown with two decimals, as the storefront's amount field reads them.
std::string formatOrderMoney(std::int64_t amount, std::string_view currency);
// "5.00": whole units and two decimals, without currency.
std::string formatCents(std::int64_t amount);

std::string orderStatusLabel(std::string_view status);
std::string subscriptionStatusLabel(std::string_view status);
std::string refundStatusLabel(std::string_view status);
std::string refundReasonLabel(std::string_view reason);
std::string commercePolicyLabel(std::string_view kind);
std::string billingLabel(std::string_view billing);
std::string intervalLabel(std::string_view interval);

// One row per key, in ascending byte order of the keys.
std::vector<BillingFieldView> sortedBillingFields(const std::map<std::string, std::string>& fields);

// The lines of an address; none when the name is empty.
std::vector<std::string> billingAddressLines(std::string_view name, std::string_view line1, std::string_view line2,
                                             std::string_view city, std::string_view region,
                                             std::string_view postalCode, std::string_view country);

std::vector<CommercePolicyView> commercePolicyViews(const std::vector<commerce::PolicySnapshot>& policies);

BillingOrderView billingOrderView(const commerce::Order& order);

}  // namespace tavermoss::site

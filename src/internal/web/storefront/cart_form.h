// The storefront's cart form. The storefront keeps no cart on the server: every form it
// writes carries the whole cart in its posted fields, and every post is read back into cart
// lines by the one strict reader here.
//
// Two shapes, never mixed in one post:
//  - bare: "product_id", "variant_id", "price_id", "quantity", an optional amount
//    ("customer_amount" in whole units or "customer_amount_minor" in minor units, never
//    both), "selection.<option>" and "customer.<field>" at the top level make one line;
//  - numbered: the same fields named "line.<n>.<field>", n in canonical decimal 0 to 31,
//    the numbers used running from 0 without gaps.
// Beside either shape the page's control fields ("csrf_token", "checkout_attempt",
// "accept_policies", "next_product_id") may stand once each. Every field holds exactly one
// value. Any flaw refuses the whole form with commerce::ErrInvalidValue, never a partial
// list and never which field failed.
#pragma once

#include "base/error/error.h"
#include "base/http/url.h"
#include "web/commerce/cart.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web::storefront {

// The most lines one cart form carries (numbered 0 to 31).
inline constexpr std::size_t kMaxCartLines = 32;

// The cart lines of a posted form, in line-number order.
base::Result<std::vector<commerce::CartLineInput>> storefrontCartInputs(const base::http::Values& form);

// One line read from a set of fields; minor says the amount comes from
// "customer_amount_minor" instead of "customer_amount".
base::Result<commerce::CartLineInput> storefrontCartInput(const base::http::Values& fields, bool minor);

// Whether name is a line field of the numbered shape (after "line.<n>.").
bool storefrontLineField(std::string_view name);

// Whether name is one of the page's control fields.
bool storefrontControlField(std::string_view name);

// An amount in whole units with at most two decimals ("12", "12.5", "0.99") as minor
// units; at most nine whole digits, no sign, no grouping.
base::Result<std::int64_t> parseStorefrontAmount(std::string_view text);

// The value of a field sent exactly once, trimmed of surrounding white space.
std::optional<std::string> singleFormValue(const base::http::Values& form, std::string_view name);

}  // namespace tavermoss::web::storefront

// Cart resolution: the lines a buyer asked for become priced order lines, read against the
// current catalog. Nothing is reserved and no totals are summed here: stock is held when
// the order is stored, and the order rule checks the sums.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "web/commerce/catalog.h"
#include "web/commerce/order.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerce {

// One requested cart line, as the storefront reads it from its form.
struct CartLineInput {
  std::string ProductID{};
  std::string VariantID{};  // empty for a product without variants
  std::string PriceID{};
  std::int64_t Quantity = 0;                          // 1 to 100
  std::int64_t CustomerAmount = 0;                    // the chosen unit amount of a customer-set price, else 0
  std::map<std::string, std::string> Selections{};    // option identifier -> value identifier
  std::map<std::string, std::string> CustomerData{};  // customer field identifier -> answer

  bool operator==(const CartLineInput&) const = default;
};

// What cart resolution reads. A missing record is ErrNotFound.
class Catalog {
 public:
  virtual ~Catalog() = default;

  virtual base::Result<Price> PriceByID(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<Product> ProductByID(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<Product> ProductBySlug(const base::Context& ctx, std::string_view slug) = 0;
  virtual base::Result<Variant> VariantByID(const base::Context& ctx, std::string_view id) = 0;
};

// One priced line per cart line, in order. Lines are checked and read one after the other
// and the first failure ends the call:
//  - no catalog, no lines or more than 32: ErrInvalidValue, before any read;
//  - quantity outside 1 to 100 or an identifier out of shape: ErrInvalidValue with the
//    detail "cart line N" (N counted from 1);
//  - a read error, ErrNotFound among them: unchanged;
//  - a product that is invalid or not active, a price that is invalid or inactive, a
//    variant that is invalid, not active, of another product or with other selections, or a
//    product with options or a line with selections but no variant: ErrProductUnavailable;
//  - a price of another product or variant, or an amount given for a fixed price:
//    ErrPriceNotForProduct; a chosen amount outside the price's bounds:
//    ErrCustomerAmountOutOfBounds;
//  - a currency or billing word other than the first line's: ErrMixedCheckout;
//  - customer data that breaks the product's fields: validateCustomerData's error.
base::Result<std::vector<ResolvedLine>> ResolveCart(const base::Context& ctx, Catalog* catalog,
                                                    const std::vector<CartLineInput>& lines);

// The buyer's answers checked against the product's customer fields, as a new map. More
// entries than fields is ErrInvalidValue; otherwise each failure is ErrInvalidValue with a
// detail: "customer data" (unknown field, over the field's byte limit, which is 1 when
// MaxBytes is 0, invalid UTF-8, NUL, or a line break outside a text field), "customer
// selection" (not one of a select field's choices), "customer checkbox" (neither "true" nor
// "false"), "required customer field" (a required field left out or blank). When several
// entries are wrong, which one is reported is not fixed.
base::Result<std::map<std::string, std::string>> validateCustomerData(const std::vector<CustomerField>& fields,
                                                                      const std::map<std::string, std::string>& data);

// The policy kinds a buyer must accept for these lines: terms, privacy and refund; then
// shipping when a line is physical; then cancellation and subscription when a line is
// recurring.
std::vector<std::string> RequiredPolicyKinds(const std::vector<ResolvedLine>& lines);

// Same size, and the second holds the same value under every key of the first.
bool equalSelections(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);
std::map<std::string, std::string> copySelections(const std::map<std::string, std::string>& s);

}  // namespace tavermoss::commerce

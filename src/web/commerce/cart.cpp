/*
 * Turns a customer's cart into priced lines that have been checked against the Catalog.
 * ResolveCart checks the number of lines and each line's shape, then resolves the lines in order.
 * The product, price, optional variant, unit amount and customer answers must all agree, and each
 * line must share the first line's currency and billing. validateCustomerData checks answers
 * against a product's field definitions, and RequiredPolicyKinds derives from the resolved lines
 * which policies a checkout needs. Any failure returns an error and no lines.
 */
#include "web/commerce/cart.h"

#include "base/text/text.h"
#include "web/commerce/errors.h"
#include "web/commerce/rules.h"

#include <fmt/format.h>

namespace tavermoss::commerce {

namespace {

constexpr std::size_t kMaxCartLines = 32;

base::Error cartLine(std::size_t number) { return invalid(fmt::format("cart line {}", number)); }

bool wellFormed(const CartLineInput& in) {
  // Quantity runs from 1 to 100 inclusive. VariantID may be empty, but a non-empty one must pass
  // identifier.
  return in.Quantity >= 1 && in.Quantity <= 100 && identifier(in.ProductID) && identifier(in.PriceID) &&
         (in.VariantID.empty() || identifier(in.VariantID));
}

// The unit amount the line charges.
base::Result<std::int64_t> unitAmount(const Price& price, const CartLineInput& in) {
  if (price.CustomerSet) {
    // The bounds are inclusive. For example, with a minimum of 500 and a maximum of 5000, an
    // amount of 5000 is accepted and 5001 is refused.
    if (in.CustomerAmount < price.MinimumAmount || in.CustomerAmount > price.MaximumAmount) {
      return base::Error(ErrCustomerAmountOutOfBounds);
    }
    return in.CustomerAmount;
  }
  // For a fixed price, any non-zero amount the customer proposes is rejected rather than ignored.
  if (in.CustomerAmount != 0) return base::Error(ErrPriceNotForProduct);
  return price.UnitAmount;
}

base::Result<ResolvedLine> resolveLine(const base::Context& ctx, Catalog& catalog, const CartLineInput& in,
                                       const ResolvedLine* first) {
  const Product product = TM_TRY(catalog.ProductByID(ctx, in.ProductID));
  // Catalog lookup errors are returned unchanged through TM_TRY, while an invalid or inactive
  // product becomes ErrProductUnavailable.
  if (!product.Validate() || product.Status != kStatusActive) return base::Error(ErrProductUnavailable);
  const Price price = TM_TRY(catalog.PriceByID(ctx, in.PriceID));
  if (!price.Validate() || !price.Active) return base::Error(ErrProductUnavailable);
  // An empty VariantID matches only a price that has no variant.
  if (price.ProductID != product.ID || price.VariantID != in.VariantID) return base::Error(ErrPriceNotForProduct);
  const std::int64_t amount = TM_TRY(unitAmount(price, in));
  // The first line is compared with nothing. Because every later line must match the first, all
  // lines share one currency and one billing.
  if (first != nullptr && (price.Currency != first->Currency || price.Billing != first->Billing)) {
    return base::Error(ErrMixedCheckout);
  }

  ResolvedLine line{
      .ProductID = product.ID,
      .ProductName = product.Name,
      .ProductKind = product.Kind,
      .TaxCode = product.TaxCode,
      .PriceID = price.ID,
      .Currency = price.Currency,
      .UnitAmount = amount,
      .Quantity = in.Quantity,
      .Billing = price.Billing,
      .Interval = price.Interval,
      .StripePriceID = price.StripePriceID,
      .TaxBehavior = price.TaxBehavior,
      .InventoryMode = product.InventoryMode,
  };
  // A variant's inventory mode replaces the product's, and its selections must equal the requested
  // ones exactly, with the same keys and values.
  if (!in.VariantID.empty()) {
    const Variant variant = TM_TRY(catalog.VariantByID(ctx, in.VariantID));
    if (!variant.Validate() || variant.Status != kStatusActive || variant.ProductID != product.ID ||
        !equalSelections(variant.Selections, in.Selections)) {
      return base::Error(ErrProductUnavailable);
    }
    line.VariantID = variant.ID;
    line.VariantName = variant.Name;
    line.SKU = variant.SKU;
    line.InventoryMode = variant.Inventory;
    line.Selections = copySelections(variant.Selections);
  } else if (!product.Options.empty() || !in.Selections.empty()) {
    return base::Error(ErrProductUnavailable);
  }
  line.CustomerData = TM_TRY(validateCustomerData(product.CustomerFields, in.CustomerData));
  return line;
}

}  // namespace

base::Result<std::vector<ResolvedLine>> ResolveCart(const base::Context& ctx, Catalog* catalog,
                                                    const std::vector<CartLineInput>& lines) {
  if (catalog == nullptr || lines.empty() || lines.size() > kMaxCartLines) return base::Error(ErrInvalidValue);
  std::vector<ResolvedLine> out;
  // The reserve keeps out from reallocating while the pointer to its front element is passed to
  // each later line.
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!wellFormed(lines[i])) return cartLine(i + 1);
    out.push_back(TM_TRY(resolveLine(ctx, *catalog, lines[i], out.empty() ? nullptr : &out.front())));
  }
  return out;
}

base::Result<std::map<std::string, std::string>> validateCustomerData(const std::vector<CustomerField>& fields,
                                                                      const std::map<std::string, std::string>& data) {
  // More answers than fields means at least one answer cannot belong to a field, so the data is
  // refused before any lookup.
  if (data.size() > fields.size()) return base::Error(ErrInvalidValue);
  std::map<std::string_view, const CustomerField*> byID;
  // When two fields share an ID, emplace keeps the first.
  for (const CustomerField& f : fields) byID.emplace(f.ID, &f);

  std::map<std::string, std::string> out;
  for (const auto& [key, value] : data) {
    auto found = byID.find(key);
    if (found == byID.end()) return invalid("customer data");
    const CustomerField& field = *found->second;
    // A MaxBytes below 1 is treated as 1.
    const auto limit = static_cast<std::size_t>(field.MaxBytes < 1 ? 1 : field.MaxBytes);
    if (!bounded(value, limit, true)) return invalid("customer data");
    // A blank answer to a required field is a missing answer, and is named as one.
    if (field.Required && base::text::TrimSpace(value).empty()) return invalid("required customer field");
    // Only text fields may contain line breaks.
    if (field.Kind != kFieldText && value.find_first_of("\r\n") != std::string::npos) return invalid("customer data");
    if (field.Kind == kFieldSelect) {
      bool listed = false;
      // A choice must match exactly, including case.
      for (const std::string& choice : field.Choices) listed = listed || choice == value;
      if (!listed) return invalid("customer selection");
    }
    if (field.Kind == kFieldCheckbox && value != "true" && value != "false") return invalid("customer checkbox");
    out.emplace(key, value);
  }
  // This second pass catches required fields that have no key in the data at all, which the loop
  // above never visits.
  for (const CustomerField& f : fields) {
    if (!f.Required) continue;
    auto answer = out.find(f.ID);
    if (answer == out.end() || base::text::TrimSpace(answer->second).empty()) {
      return invalid("required customer field");
    }
  }
  return out;
}

std::vector<std::string> RequiredPolicyKinds(const std::vector<ResolvedLine>& lines) {
  // Terms, privacy and refund are always required. Shipping is added once if any line is physical,
  // and cancellation and subscription if any line recurs. For example, a cart with one physical
  // line and one recurring line needs six kinds.
  std::vector<std::string> kinds = {std::string(kPolicyTerms), std::string(kPolicyPrivacy), std::string(kPolicyRefund)};
  bool physical = false;
  bool recurring = false;
  for (const ResolvedLine& l : lines) {
    physical = physical || l.ProductKind == kKindPhysical;
    recurring = recurring || l.Billing == kBillingRecurring;
  }
  if (physical) kinds.emplace_back(kPolicyShipping);
  if (recurring) {
    kinds.emplace_back(kPolicyCancellation);
    kinds.emplace_back(kPolicySubscription);
  }
  return kinds;
}

bool equalSelections(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  // With equal sizes, finding each key of a in b with the same value proves the two maps hold the
  // same pairs.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto other = b.find(key);
    if (other == b.end() || other->second != value) return false;
  }
  return true;
}

std::map<std::string, std::string> copySelections(const std::map<std::string, std::string>& s) { return s; }

}  // namespace tavermoss::commerce

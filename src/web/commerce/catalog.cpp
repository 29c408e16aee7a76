/*
 * Checks the record rules declared in catalog.h and computes available stock. Each Validate walks
 * its fields in a fixed order and returns the same ErrInvalidValue, without detail, at the first
 * broken rule. Option and customer-field checks live in file-local helpers that Product::Validate
 * calls for each entry, while it collects identifiers in one set. ValidateVariantForProduct first
 * runs both records' own rules and the ownership check, and only then compares selections against
 * options, the one place that reports a detail.
 */
#include "web/commerce/catalog.h"

#include "web/commerce/errors.h"
#include "web/commerce/rules.h"

#include <limits>
#include <set>

namespace tavermoss::commerce {

namespace {

// Count and size limits for the rules below. kMaxFieldBytes bounds a field's MaxBytes, and
// kLabelBytes applies to labels and choices.
constexpr std::size_t kMaxOptions = 8;
constexpr std::size_t kMaxOptionValues = 64;
constexpr std::size_t kMaxCustomerFields = 8;
constexpr std::size_t kMaxChoices = 64;
constexpr std::int64_t kMaxFieldBytes = 4096;
constexpr std::size_t kMaxSelections = 8;
constexpr std::size_t kLabelBytes = 120;

// Shared by products and variants.
bool catalogStatus(std::string_view s) { return s == kStatusDraft || s == kStatusActive || s == kStatusArchived; }

bool validOption(const Option& o) {
  // Passing false as the last argument to bounded refuses a blank text, as for a product's Name.
  // Summary and Description pass true and may be blank.
  if (!identifier(o.ID) || !bounded(o.Label, kLabelBytes, false)) return false;
  if (o.Values.empty() || o.Values.size() > kMaxOptionValues) return false;
  // Value identifiers must be unique within this option only; two options may share a value
  // identifier.
  std::set<std::string_view> seen;
  for (const OptionValue& v : o.Values) {
    if (!identifier(v.ID) || !bounded(v.Label, kLabelBytes, false)) return false;
    if (!seen.insert(v.ID).second) return false;
  }
  return true;
}

bool validCustomerField(const CustomerField& f) {
  if (!identifier(f.ID) || !bounded(f.Label, kLabelBytes, false)) return false;
  if (f.Kind != kFieldText && f.Kind != kFieldSelect && f.Kind != kFieldCheckbox) return false;
  // MaxBytes must lie in 0..4096 for every kind.
  if (f.MaxBytes < 0 || f.MaxBytes > kMaxFieldBytes || f.Choices.size() > kMaxChoices) return false;
  if (f.Kind == kFieldText && f.MaxBytes == 0) return false;
  // Only a select has choices, and a select must have at least one. A checkbox with {"yes"} fails
  // because false != true. Repeated choices are not checked for.
  if ((f.Kind == kFieldSelect) != !f.Choices.empty()) return false;
  for (const std::string& c : f.Choices) {
    if (!bounded(c, kLabelBytes, false)) return false;
  }
  return true;
}

}  // namespace

base::Result<void> Product::Validate() const {
  // Every failure returns this one error, so a caller cannot tell which rule broke.
  const base::Error bad(ErrInvalidValue);
  if (!identifier(ID) || !validSlug(Slug)) return bad;
  if (!bounded(Name, 160, false) || !bounded(Summary, 500, true) || !bounded(Description, 131072, true)) return bad;
  // Unlike Variant::Validate, this requires UpdatedAt not before CreatedAt.
  if (Revision <= 0 || CreatedAt == base::Time{} || UpdatedAt == base::Time{} || UpdatedAt < CreatedAt) return bad;
  if (Kind != kKindSupport && Kind != kKindPhysical && Kind != kKindService) return bad;
  if (!catalogStatus(Status) || !validInventoryMode(InventoryMode)) return bad;
  if (!TaxCode.empty() && !validTaxCode(TaxCode)) return bad;
  // A draft or archived product may lack a tax code; an active one may not.
  if (Status == kStatusActive && TaxCode.empty()) return bad;
  if (Options.size() > kMaxOptions || CustomerFields.size() > kMaxCustomerFields) return bad;
  // Option and field identifiers share one name space: a cart line's selections and
  // customer data must never be confused.
  std::set<std::string_view> ids;
  for (const Option& o : Options) {
    if (!validOption(o) || !ids.insert(o.ID).second) return bad;
  }
  for (const CustomerField& f : CustomerFields) {
    if (!validCustomerField(f) || !ids.insert(f.ID).second) return bad;
  }
  return base::Ok();
}

base::Result<void> Variant::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (!identifier(ID) || !identifier(ProductID)) return bad;
  if (!bounded(SKU, 128, false) || !bounded(Name, 160, false)) return bad;
  if (!validInventoryMode(Inventory) || !catalogStatus(Status)) return bad;
  if (Revision <= 0 || CreatedAt == base::Time{} || UpdatedAt == base::Time{}) return bad;
  if (Selections.size() > kMaxSelections) return bad;
  for (const auto& [option, value] : Selections) {
    if (!identifier(option) || !identifier(value)) return bad;
  }
  return base::Ok();
}

base::Result<void> Price::Validate() const {
  const base::Error bad(ErrInvalidValue);
  if (!identifier(ID) || !identifier(ProductID)) return bad;
  if (!VariantID.empty() && !identifier(VariantID)) return bad;
  if (!validCurrency(Currency) || CreatedAt == base::Time{}) return bad;
  // Any Billing other than the two known words falls through to the refusal below.
  if (Billing == kBillingRecurring) {
    if (Interval != "month" && Interval != "year") return bad;
  } else if (Billing == kBillingOneTime) {
    if (!Interval.empty()) return bad;
  } else {
    return bad;
  }
  if (TaxBehavior != "exclusive" && TaxBehavior != "inclusive") return bad;
  if (!CustomerSet) {
    // A fixed price needs a positive amount and both bounds at 0. A customer-set price needs 0 <
    // minimum <= maximum, a UnitAmount of 0 and no Stripe price.
    if (UnitAmount <= 0 || MinimumAmount != 0 || MaximumAmount != 0) return bad;
  } else {
    if (MinimumAmount <= 0 || MaximumAmount < MinimumAmount || UnitAmount != 0 || !StripePriceID.empty()) return bad;
  }
  return base::Ok();
}

std::int64_t Inventory::Available() const {
  // Clamps at 0; for example, 3 on hand with 5 reserved gives 0.
  if (Reserved > OnHand) return 0;
  std::int64_t available = 0;
  // Only a negative reservation count, which the store never holds, can overflow.
  if (__builtin_sub_overflow(OnHand, Reserved, &available)) return std::numeric_limits<std::int64_t>::max();
  return available;
}

base::Result<void> ValidateVariantForProduct(const Product& product, const Variant& variant) {
  // All three failures give the bare sentinel, before any selection is compared.
  if (!product.Validate() || !variant.Validate() || variant.ProductID != product.ID) {
    return base::Error(ErrInvalidValue);
  }
  // Counts are compared first. Once the counts match and every option finds its key, no extra key
  // can remain. For example, size and shade against size and colour passes the count check and
  // then fails on colour.
  if (variant.Selections.size() != product.Options.size()) return invalid("variant selections");
  for (const Option& o : product.Options) {
    auto chosen = variant.Selections.find(o.ID);
    if (chosen == variant.Selections.end()) return invalid("variant selection");
    bool listed = false;
    // Linear scan over the option's values; at most 64.
    for (const OptionValue& v : o.Values) listed = listed || v.ID == chosen->second;
    if (!listed) return invalid("variant selection");
  }
  return base::Ok();
}

}  // namespace tavermoss::commerce

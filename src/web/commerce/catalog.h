// The private catalog: products with their options and customer fields, variants, prices and
// stock. Plain values, copied and never shared; fields keep the order in which their stored
// documents list them (document.h). Validate answers ErrInvalidValue itself, without detail,
// for any broken rule; the store checks every record before it writes it and again after it
// reads it back.
//
// Conventions of every commerce record: texts are bytes that the rules require to be valid
// UTF-8 where they are bounded, and byte limits count bytes; integers are 64-bit and money
// is a count of the currency's minor unit; Time{} means "not set".
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerce {

// Product kinds, catalog statuses, inventory modes, billing words and tax behaviours.
inline constexpr std::string_view kKindSupport = "support";
inline constexpr std::string_view kKindPhysical = "physical";
inline constexpr std::string_view kKindService = "service";
inline constexpr std::string_view kStatusDraft = "draft";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusArchived = "archived";
inline constexpr std::string_view kInventoryUnlimited = "unlimited";
inline constexpr std::string_view kInventoryFinite = "finite";
inline constexpr std::string_view kInventoryMadeToOrder = "made_to_order";
inline constexpr std::string_view kBillingOneTime = "one_time";
inline constexpr std::string_view kBillingRecurring = "recurring";
inline constexpr std::string_view kFieldText = "text";
inline constexpr std::string_view kFieldSelect = "select";
inline constexpr std::string_view kFieldCheckbox = "checkbox";

// One choice of an option.
struct OptionValue {
  std::string ID{};
  std::string Label{};

  bool operator==(const OptionValue&) const = default;
};

// A choice that variants select from ("size": small, large).
struct Option {
  std::string ID{};
  std::string Label{};
  bool Required = false;  // shown to staff; no rule looks at it
  std::vector<OptionValue> Values{};

  bool operator==(const Option&) const = default;
};

// A field the buyer fills in when buying the product; its identifier keys the cart line's
// customer data.
struct CustomerField {
  std::string ID{};
  std::string Label{};
  std::string Kind{};  // "text", "select" or "checkbox"
  bool Required = false;
  std::int64_t MaxBytes = 0;           // byte limit of the value; 0 only for select and checkbox
  std::vector<std::string> Choices{};  // the allowed values of a select field

  bool operator==(const CustomerField&) const = default;
};

struct Product {
  std::string ID{};
  std::string Slug{};     // unique in the catalog
  std::string Kind{};     // "support", "physical" or "service"
  std::string TaxCode{};  // Stripe product tax code; an active product needs one
  std::string Name{};
  std::string Summary{};
  std::string Description{};
  std::string Status{};         // "draft", "active" or "archived"
  std::string InventoryMode{};  // "unlimited", "finite" or "made_to_order"
  std::vector<Option> Options{};
  std::vector<CustomerField> CustomerFields{};
  std::int64_t Revision = 0;  // 1 at creation, +1 per update
  base::Time CreatedAt{};
  base::Time UpdatedAt{};

  // ID a record identifier, Slug the slug shape; Name 1 to 160 bytes, Summary up to 500,
  // Description up to 131072; Revision above 0, both times set and UpdatedAt not before
  // CreatedAt; known kind, status and inventory mode; TaxCode empty or "txcd_" and eight
  // digits, and present once active; at most 8 options (each 1 to 64 values with
  // identifiers unique in the option) and 8 customer fields (kind-specific limits and
  // choices); no identifier shared among options and fields.
  base::Result<void> Validate() const;

  bool operator==(const Product&) const = default;
};

// One purchasable variant of a product: one chosen value per product option.
struct Variant {
  std::string ID{};
  std::string ProductID{};
  std::string SKU{};
  std::string Name{};
  std::map<std::string, std::string> Selections{};  // option identifier -> value identifier
  std::string Inventory{};                          // inventory mode
  std::string Status{};
  std::int64_t Revision = 0;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};

  // Identifiers, SKU up to 128 bytes and Name up to 160, known mode and status, Revision
  // above 0, both times set (their order is not compared), at most 8 selections whose keys
  // and values are record identifiers. The product's options are checked apart
  // (ValidateVariantForProduct).
  base::Result<void> Validate() const;

  bool operator==(const Variant&) const = default;
};

// One price of a product or of one of its variants. Prices are never edited: they are
// created, and may be deactivated once.
struct Price {
  std::string ID{};
  std::string ProductID{};
  std::string VariantID{};      // empty for a price of the product itself
  std::string Currency{};       // three lower-case letters
  std::int64_t UnitAmount = 0;  // 0 for a customer-set price
  bool CustomerSet = false;
  std::int64_t MinimumAmount = 0;
  std::int64_t MaximumAmount = 0;
  std::string Billing{};        // "one_time" or "recurring"
  std::string Interval{};       // "month" or "year" for a recurring price, else empty
  std::string StripePriceID{};  // charged instead of inline price data
  std::string TaxBehavior{};    // "exclusive" or "inclusive"
  bool Active = false;
  base::Time CreatedAt{};

  // A fixed price has a positive amount and no bounds; a customer-set one has bounds
  // 0 < minimum <= maximum, no amount and no Stripe price. Active is not looked at.
  base::Result<void> Validate() const;

  bool operator==(const Price&) const = default;
};

// Stock of one stock identifier: a variant identifier, or the product identifier for a
// product sold without variants.
struct Inventory {
  std::string StockID{};
  std::int64_t OnHand = 0;
  std::int64_t Reserved = 0;  // held by open reservations
  base::Time UpdatedAt{};

  // OnHand minus Reserved, never below 0.
  std::int64_t Available() const;

  bool operator==(const Inventory&) const = default;
};

// Whether the variant fits the product: both pass their rules and the variant belongs to
// it (else ErrInvalidValue), it selects as many values as the product has options (else
// the detail "variant selections"), and for each option a value the option lists (else
// "variant selection").
base::Result<void> ValidateVariantForProduct(const Product& product, const Variant& variant);

}  // namespace tavermoss::commerce

/*
 * Turns one admin catalog action into a checked command, then writes it to the commerce store
 * together with an audit event. catalogCommand trims the text fields and reads integers and JSON
 * documents strictly. It then builds a candidate product, variant or price, using placeholder
 * times, so the record rules can run, and reads the store to check ownership and revisions.
 * performCatalogCommand is meant to run after it. Its write relies on the command's fields and
 * itself re-checks only the action name and the revision of updates. catalogError maps the
 * commerce refusals on both paths to this package's ErrConflict, ErrNotFound and ErrInvalid.
 */
#include "internal/commerceadmin/catalog.h"

#include "base/json/json.h"
#include "base/text/text.h"
#include "web/commerce/errors.h"
#include "web/commerce/sqlite/store.h"

#include <boost/json/value.hpp>

#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

namespace tavermoss::commerceadmin {
namespace {

using commerce::ErrInvalidValue;
using commerce::ErrProductUnavailable;
using commerce::ErrRevisionConflict;

// The refusals of a catalog command, as this package names them: a revision, price or
// stock count that moved on is a conflict; a record that breaks its rules, or one of a kind
// this catalog does not sell, is invalid input; a missing record is not found.
base::Error catalogError(const base::Error& err) {
  // Running out of stock is reported the same way as a stale revision.
  if (err.Is(commerce::ErrRevisionConflict) || err.Is(commerce::ErrInsufficientInventory)) {
    return base::Error(ErrConflict);
  }
  if (err.Is(commerce::ErrNotFound)) return base::Error(ErrNotFound);
  if (err.Is(commerce::ErrInvalidValue) || err.Is(commerce::ErrProductUnavailable)) return base::Error(ErrInvalid);
  // Store I/O failures and any other error pass through unchanged.
  return err;
}

// The Result form keeps a value untouched and maps only the error.
template <class T>
base::Result<T> catalogError(base::Result<T> r) {
  if (!r) return catalogError(r.error());
  return r;
}

// Instants that only let a candidate record pass the rules' time checks; nothing is ever
// written with them.
const base::Time kPlaceholderCreated = base::Time(std::chrono::seconds(1));
// updatedFrom picks the later of a created time and this instant. A new record gets created 1s and
// updated 2s. An update whose stored created time T is after 2s gets T for both.
const base::Time kPlaceholderUpdated = base::Time(std::chrono::seconds(2));

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// Only these two kinds may be sold from this catalog's pages and API.
bool catalogKindEnabled(std::string_view kind) {
  // Prices, variants and price retirement check the stored product's kind against this test.
  return kind == commerce::kKindSupport || kind == commerce::kKindPhysical;
}

base::Time updatedFrom(base::Time created) { return created > kPlaceholderUpdated ? created : kPlaceholderUpdated; }

// ---- strict reading of the three documents ----
//
// A null member, list or element leaves its destination empty, as a null document does.

bool readText(const boost::json::value& v, std::string& out) {
  // A null value leaves out at its default. The caller's field stays as it was.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool flag(const boost::json::value& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
}

// Integers held as int64 are accepted, and so is a uint64 up to INT64_MAX. Doubles such as 5.0 are
// refused.
bool integer(const boost::json::value& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

// Each element of a list through read; a null list is empty.
template <class T, class F>
bool list(const boost::json::value& v, std::vector<T>& out, F read) {
  // Clearing first means a failure partway leaves a partial list. The callers treat false as
  // invalid input and discard it.
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const boost::json::value& element : v.get_array()) {
    T item{};
    // A null element still adds a value-initialized item, so list positions are kept.
    if (!element.is_null() && !read(element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// Every member of an object through member, which refuses names it does not know.
template <class F>
bool members(const boost::json::value& v, F member) {
  // Unlike the scalar readers, a null or non-object value fails here. A null list element never
  // reaches this point, because list skips it.
  if (!v.is_object()) return false;
  for (const auto& m : v.get_object()) {
    if (!member(std::string_view(m.key()), m.value())) return false;
  }
  return true;
}

bool optionValue(const boost::json::value& v, commerce::OptionValue& out) {
  return members(v, [&out](std::string_view name, const boost::json::value& m) {
    if (name == "id") return readText(m, out.ID);
    if (name == "label") return readText(m, out.Label);
    // Any unknown member name refuses the whole document; for example, {"id":"c","color":"red"}
    // fails.
    return false;
  });
}

bool option(const boost::json::value& v, commerce::Option& out) {
  return members(v, [&out](std::string_view name, const boost::json::value& m) {
    if (name == "id") return readText(m, out.ID);
    if (name == "label") return readText(m, out.Label);
    if (name == "required") return flag(m, out.Required);
    if (name == "values") return list(m, out.Values, optionValue);
    return false;
  });
}

bool customerField(const boost::json::value& v, commerce::CustomerField& out) {
  return members(v, [&out](std::string_view name, const boost::json::value& m) {
    if (name == "id") return readText(m, out.ID);
    if (name == "label") return readText(m, out.Label);
    if (name == "kind") return readText(m, out.Kind);
    if (name == "required") return flag(m, out.Required);
    if (name == "max_bytes") return integer(m, out.MaxBytes);
    if (name == "choices") return list(m, out.Choices, readText);
    return false;
  });
}

// The one JSON value of text, or nothing: empty, oversized, malformed and trailing text fail.
std::optional<base::json::Document> document(std::string_view json) {
  // A blank field fails. "null" or "[]" is how a form sends no entries.
  if (json.empty() || json.size() > kMaxCatalogDocumentBytes) return std::nullopt;
  auto doc = base::json::Parse(json);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

commerce::Product catalogProduct(const CatalogMutationCommand& c, std::int64_t revision, base::Time created,
                                 base::Time updated) {
  return commerce::Product{.ID = c.ProductID,
                           .Slug = c.Slug,
                           .Kind = c.Kind,
                           .TaxCode = c.TaxCode,
                           .Name = c.Name,
                           .Summary = c.Summary,
                           .Description = c.Description,
                           .Status = c.Status,
                           .InventoryMode = c.InventoryMode,
                           .Options = c.Options,
                           .CustomerFields = c.CustomerFields,
                           .Revision = revision,
                           .CreatedAt = created,
                           .UpdatedAt = updated};
}

commerce::Variant catalogVariant(const CatalogMutationCommand& c, std::int64_t revision, base::Time created,
                                 base::Time updated) {
  return commerce::Variant{.ID = c.VariantID,
                           .ProductID = c.ProductID,
                           .SKU = c.SKU,
                           .Name = c.Name,
                           .Selections = c.Selections,
                           .Inventory = c.InventoryMode,
                           .Status = c.Status,
                           .Revision = revision,
                           .CreatedAt = created,
                           .UpdatedAt = updated};
}

commerce::Price catalogPrice(const CatalogMutationCommand& c, base::Time created) {
  // A price is only ever built here for creation, so it is always active.
  return commerce::Price{.ID = c.PriceID,
                         .ProductID = c.ProductID,
                         .VariantID = c.VariantID,
                         .Currency = c.Currency,
                         .UnitAmount = c.UnitAmount,
                         .CustomerSet = c.CustomerSet,
                         .MinimumAmount = c.MinimumAmount,
                         .MaximumAmount = c.MaximumAmount,
                         .Billing = c.Billing,
                         .Interval = c.Interval,
                         .StripePriceID = c.StripePriceID,
                         .TaxBehavior = c.TaxBehavior,
                         .Active = true,
                         .CreatedAt = created};
}

}  // namespace

bool decodeCatalogJSON(std::string_view text, std::vector<commerce::Option>& out) {
  auto doc = document(text);
  // The root must be an array or null; null yields an empty list.
  return doc && list(doc->Root(), out, option);
}

bool decodeCatalogJSON(std::string_view text, std::vector<commerce::CustomerField>& out) {
  auto doc = document(text);
  return doc && list(doc->Root(), out, customerField);
}

bool decodeCatalogJSON(std::string_view text, std::map<std::string, std::string>& out) {
  // Cleared first, so a failure or a null root leaves the map empty. Each member must be text or
  // null, and null stores an empty string.
  out.clear();
  auto doc = document(text);
  if (!doc) return false;
  if (doc->Root().is_null()) return true;
  return members(doc->Root(), [&out](std::string_view name, const boost::json::value& m) {
    std::string value;
    if (!readText(m, value)) return false;
    out.insert_or_assign(std::string(name), std::move(value));
    return true;
  });
}

// Surrounding spaces are trimmed first. For example, " +42 " gives 42 while "+-3" is refused. "-0"
// reads as 0, and with a minimum of 0 it passes.
base::Result<std::int64_t> parseCatalogInt(std::string_view text, std::int64_t minimum) {
  std::string_view digits = base::text::TrimSpace(text);
  // from_chars reads a "-" but no "+"; after a "+" only digits may follow.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return base::Error(ErrInvalidValue);
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing characters ("12a"), a lone "+" and values past the int64 range all fail here.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return base::Error(ErrInvalidValue);
  // Callers pass a minimum of 0 for amounts and stock counts and 1 for revisions.
  if (value < minimum || value > kMaxCatalogInt) return base::Error(ErrInvalidValue);
  return value;
}

namespace {

// The checks of catalogCommand, refusing with the commerce errors of the records' rules and
// the store's own errors unchanged.
base::Result<CatalogMutationCommand> checkCatalogCommand(const base::Context& ctx, commerce::sqlite::Store& store,
                                                         const CatalogMutationInput& in) {
  // Every text field is trimmed, and the currency is also lowercased, so " USD " becomes "usd".
  CatalogMutationCommand c;
  c.Action = trimmed(in.Action);
  c.ProductID = trimmed(in.ProductID);
  c.VariantID = trimmed(in.VariantID);
  c.PriceID = trimmed(in.PriceID);
  c.Slug = trimmed(in.Slug);
  c.Kind = trimmed(in.Kind);
  c.TaxCode = trimmed(in.TaxCode);
  c.Name = trimmed(in.Name);
  c.Summary = trimmed(in.Summary);
  c.Description = trimmed(in.Description);
  c.Status = trimmed(in.Status);
  c.InventoryMode = trimmed(in.InventoryMode);
  c.SKU = trimmed(in.SKU);
  c.Currency = base::text::ToLowerSimple(trimmed(in.Currency));
  c.Billing = trimmed(in.Billing);
  c.Interval = trimmed(in.Interval);
  c.StripePriceID = trimmed(in.StripePriceID);
  c.TaxBehavior = trimmed(in.TaxBehavior);
  c.StockID = trimmed(in.StockID);

  if (c.Action == "create_price") {
    c.UnitAmount = TM_TRY(parseCatalogInt(in.UnitAmount, 0));
    c.MinimumAmount = TM_TRY(parseCatalogInt(in.MinimumAmount, 0));
    c.MaximumAmount = TM_TRY(parseCatalogInt(in.MaximumAmount, 0));
    // An absent customer-set choice is invalid, not false.
    if (!in.CustomerSet) return base::Error(ErrInvalidValue);
    c.CustomerSet = *in.CustomerSet;
    // A missing product comes back as the store's own error, which catalogError maps to
    // ErrNotFound.
    const commerce::Product product = TM_TRY(store.ProductByID(ctx, c.ProductID));
    if (!catalogKindEnabled(product.Kind)) return base::Error(ErrProductUnavailable);
    const commerce::Price candidate = catalogPrice(c, kPlaceholderCreated);
    if (!candidate.Validate()) return base::Error(ErrInvalidValue);
    if (!c.VariantID.empty()) {
      auto variant = store.VariantByID(ctx, c.VariantID);
      // A missing variant counts as invalid input here, not as not found, and so does one
      // belonging to another product.
      if (!variant || variant->ProductID != c.ProductID) return base::Error(ErrInvalidValue);
    }
    return c;
  }

  if (c.Action == "set_inventory") {
    // StockID names either the product itself or one of its variants. Either way the product must
    // be physical and the named stock must use finite inventory.
    c.OnHand = TM_TRY(parseCatalogInt(in.OnHand, 0));
    auto product = store.ProductByID(ctx, c.ProductID);
    // A missing product here is invalid input, unlike in create_price, where it is not found.
    if (!product || product->Kind != commerce::kKindPhysical) return base::Error(ErrInvalidValue);
    if (c.StockID == product->ID) {
      if (product->InventoryMode != commerce::kInventoryFinite) return base::Error(ErrInvalidValue);
    } else {
      auto variant = store.VariantByID(ctx, c.StockID);
      if (!variant || variant->ProductID != product->ID || variant->Inventory != commerce::kInventoryFinite) {
        return base::Error(ErrInvalidValue);
      }
    }
    return c;
  }

  if (c.Action == "create_product" || c.Action == "update_product") {
    const bool create = c.Action == "create_product";
    if (!decodeCatalogJSON(in.OptionsJSON, c.Options) || !decodeCatalogJSON(in.CustomerFieldsJSON, c.CustomerFields)) {
      return base::Error(ErrInvalidValue);
    }
    commerce::Product stored;
    if (create) {
      // A new product is always a draft, whatever status was sent.
      c.Status = std::string(commerce::kStatusDraft);
    } else {
      c.Revision = TM_TRY(parseCatalogInt(in.Revision, 1));
      auto found = store.ProductByID(ctx, c.ProductID);
      // The kind of a product never changes: the caller sends the stored one.
      if (!found || found->Revision != c.Revision || found->Kind != c.Kind) return base::Error(ErrRevisionConflict);
      stored = std::move(*found);
    }
    if (!catalogKindEnabled(c.Kind)) return base::Error(ErrProductUnavailable);
    const base::Time created = create ? kPlaceholderCreated : stored.CreatedAt;
    // Creation is checked as revision 1, and an update as the stored revision plus one; stored 4
    // is checked as 5.
    const commerce::Product candidate =
        catalogProduct(c, create ? 1 : stored.Revision + 1, created, updatedFrom(created));
    if (!candidate.Validate()) return base::Error(ErrInvalidValue);
    // Support products may only use unlimited inventory.
    if (c.Kind == commerce::kKindSupport && c.InventoryMode != commerce::kInventoryUnlimited) {
      return base::Error(ErrInvalidValue);
    }
    if (!create) {
      // Options may not change in a way that strands a variant.
      const auto variants = TM_TRY(store.VariantsForProduct(ctx, c.ProductID, 500));
      for (const commerce::Variant& variant : variants) {
        if (!commerce::ValidateVariantForProduct(candidate, variant)) return base::Error(ErrInvalidValue);
      }
    }
    return c;
  }

  if (c.Action == "create_variant" || c.Action == "update_variant") {
    const bool create = c.Action == "create_variant";
    // A null selections document leaves an empty map.
    if (!decodeCatalogJSON(in.SelectionsJSON, c.Selections)) return base::Error(ErrInvalidValue);
    // The product must exist and be of an enabled kind before any variant revision is compared.
    const commerce::Product product = TM_TRY(store.ProductByID(ctx, c.ProductID));
    if (!catalogKindEnabled(product.Kind)) return base::Error(ErrProductUnavailable);
    std::int64_t revision = 1;
    base::Time created = kPlaceholderCreated;
    if (create) {
      c.Status = std::string(commerce::kStatusDraft);
    } else {
      c.Revision = TM_TRY(parseCatalogInt(in.Revision, 1));
      auto stored = store.VariantByID(ctx, c.VariantID);
      // A variant of another product is reported as a conflict, the same as a stale revision.
      if (!stored || stored->ProductID != c.ProductID || stored->Revision != c.Revision) {
        return base::Error(ErrRevisionConflict);
      }
      revision = stored->Revision + 1;
      created = stored->CreatedAt;
    }
    const commerce::Variant candidate = catalogVariant(c, revision, created, updatedFrom(created));
    // The variant is checked against the stored product, not against any pending product change.
    if (!commerce::ValidateVariantForProduct(product, candidate)) return base::Error(ErrInvalidValue);
    return c;
  }

  if (c.Action == "deactivate_price") {
    auto price = store.PriceByID(ctx, c.PriceID);
    // An already retired price is a conflict, so retiring a price twice fails.
    if (!price || price->ProductID != c.ProductID || !price->Active) return base::Error(ErrRevisionConflict);
    const commerce::Product product = TM_TRY(store.ProductByID(ctx, c.ProductID));
    if (!catalogKindEnabled(product.Kind)) return base::Error(ErrProductUnavailable);
    return c;
  }

  // Any action not named above is invalid.
  return base::Error(ErrInvalidValue);
}

}  // namespace

base::Result<CatalogMutationCommand> catalogCommand(const base::Context& ctx, const Stores& stores,
                                                    const CatalogMutationInput& in) {
  // The store's reads and the record rules are both mapped to this package's errors here.
  return catalogError(checkCatalogCommand(ctx, stores.Commerce, in));
}

namespace {

// What each action writes into the audit log.
struct AuditedAction {
  std::string_view action;
  std::string_view resourceType;
  std::string_view summary;
};

// Gives the audit fields for each writable action; an unknown action yields nothing, which
// performCatalogCommand refuses.
std::optional<AuditedAction> auditFor(std::string_view action) {
  if (action == "create_product")
    return AuditedAction{"catalog.product.create", "product", "Draft catalog product created"};
  if (action == "update_product")
    return AuditedAction{"catalog.product.update", "product", "Catalog product revision updated"};
  if (action == "create_variant")
    return AuditedAction{"catalog.variant.create", "variant", "Draft catalog variant created"};
  if (action == "update_variant")
    return AuditedAction{"catalog.variant.update", "variant", "Catalog variant revision updated"};
  if (action == "create_price")
    return AuditedAction{"catalog.price.create", "price", "Immutable catalog price created"};
  if (action == "deactivate_price")
    return AuditedAction{"catalog.price.deactivate", "price", "Immutable catalog price retired"};
  if (action == "set_inventory")
    return AuditedAction{"catalog.inventory.set", "inventory", "Finite inventory count updated"};
  return std::nullopt;
}

std::string_view resourceOf(const CatalogMutationCommand& c) {
  if (c.Action == "create_product" || c.Action == "update_product") return c.ProductID;
  if (c.Action == "create_variant" || c.Action == "update_variant") return c.VariantID;
  if (c.Action == "create_price" || c.Action == "deactivate_price") return c.PriceID;
  // Only set_inventory reaches this point, because unknown actions were refused earlier.
  return c.StockID;
}

// The audited store write of the command with its event.
base::Result<void> writeCatalogCommand(const base::Context& ctx, commerce::sqlite::Store& store,
                                       const CatalogMutationCommand& c, const commerce::sqlite::AuditEvent& event,
                                       base::Time now) {
  if (c.Action == "create_product" || c.Action == "update_product") {
    // Revision 1 and now for both times fit a creation. An update overwrites the revision and the
    // created time below.
    commerce::Product p = catalogProduct(c, 1, now, now);
    if (c.Action == "create_product") {
      // Draft status is forced again at write time, whatever the command carries.
      p.Status = std::string(commerce::kStatusDraft);
      return store.CreateProductAudited(ctx, p, event);
    }
    // Time has passed since the command was checked: compare again before writing.
    auto stored = store.ProductByID(ctx, c.ProductID);
    if (!stored || stored->Revision != c.Revision || stored->Kind != c.Kind) {
      // This conflict reaches the caller as ErrConflict through catalogError.
      return base::Error(commerce::ErrRevisionConflict);
    }
    p.Revision = c.Revision + 1;
    p.CreatedAt = stored->CreatedAt;
    // A checked revision of 4 is written as 5, and 4 is passed as the revision the store expects.
    return store.UpdateProductAudited(ctx, c.Revision, p, event);
  }
  if (c.Action == "create_variant" || c.Action == "update_variant") {
    commerce::Variant v = catalogVariant(c, 1, now, now);
    if (c.Action == "create_variant") {
      v.Status = std::string(commerce::kStatusDraft);
      return store.CreateVariantAudited(ctx, v, event);
    }
    auto stored = store.VariantByID(ctx, c.VariantID);
    if (!stored || stored->ProductID != c.ProductID || stored->Revision != c.Revision) {
      return base::Error(commerce::ErrRevisionConflict);
    }
    v.Revision = c.Revision + 1;
    v.CreatedAt = stored->CreatedAt;
    // Same as products: checked revision r is written as r+1 and keeps the stored created time,
    // and updated becomes now.
    return store.UpdateVariantAudited(ctx, c.Revision, v, event);
  }
  // The price is stamped now and is always created active.
  if (c.Action == "create_price") return store.CreatePriceAudited(ctx, catalogPrice(c, now), event);
  if (c.Action == "deactivate_price") return store.DeactivatePriceAudited(ctx, c.PriceID, event);
  // After the checks above, only set_inventory is left.
  return store.SetInventoryAudited(ctx, c.StockID, c.OnHand, now, event);
}

}  // namespace

base::Result<void> performCatalogCommand(const base::Context& ctx, const Stores& stores, const base::Clock& clock,
                                         base::Random& random, const Actor& actor, const CatalogMutationCommand& c) {
  // One clock reading stamps both the audit event and the records written with it.
  const base::Time now = clock.Now();
  // The event ID is drawn before the action is checked. Failing to draw one returns before any
  // write.
  commerce::sqlite::AuditEvent event{.ID = TM_TRY(base::OpaqueID(random, "audit_")),
                                     .OrganizationID = stores.HomeOrganizationID,
                                     .ActorUserID = actor.UserID,
                                     .Action = {},
                                     .ResourceType = {},
                                     .ResourceID = {},
                                     .Summary = {},
                                     .CreatedAt = now};
  const auto audited = auditFor(c.Action);
  // An unknown action is refused before anything is written.
  if (!audited) return base::Error(ErrInvalid);
  event.Action = std::string(audited->action);
  event.ResourceType = std::string(audited->resourceType);
  event.ResourceID = std::string(resourceOf(c));
  // auditSummary combines the acting user with the action's fixed summary.
  event.Summary = auditSummary(actor, audited->summary);
  // Store refusals such as a stale revision or short stock are mapped through catalogError.
  return catalogError(writeCatalogCommand(ctx, stores.Commerce, c, event, now));
}

}  // namespace tavermoss::commerceadmin

/*
 * Turns one JSON catalog command into a stored change and a JSON answer. readCatalogMutationInput
 * fills a CatalogMutationInput from the size-bounded body. saveCatalogMutation then takes the
 * commerce stores from the kit, builds the command with catalogCommand and runs it with
 * performCatalogCommand, passing the kit's clock and random source. Each step's failure is carried
 * forward as the next step's result, so one check after the last step handles all of them.
 * Refusals listed in kCatalogAnswers become their own status and code; any other failure is an
 * internal error.
 */
#include "internal/web/catalog_mutation.h"

#include "base/json/json.h"
#include "internal/web/commerce_kit.h"
#include "internal/web/editing.h"

#include <boost/json/value.hpp>

#include <array>
#include <string>

namespace tavermoss::web {
namespace {

// The replies of a refused command. Anything else (a store failure, a taken identifier or
// slug, the random source) is an internal error.
constexpr std::array kCatalogAnswers = {
    editingAnswer{&commerceadmin::ErrConflict, 409, "revision_conflict",
                  "The catalog changed. Reload its current revision before saving."},
    editingAnswer{&commerceadmin::ErrInvalid, 422, "invalid_input",
                  "Check the catalog fields, product tax code, and variant selections."},
    editingAnswer{&commerceadmin::ErrNotFound, 422, "invalid_input",
                  "Check the catalog fields, product tax code, and variant selections."},
};

}  // namespace

base::Result<commerceadmin::CatalogMutationInput> readCatalogMutationInput(const http::Request& r) {
  commerceadmin::CatalogMutationInput in;
  // Reads through readBoundedJSON with the kMaxCatalogBodyBytes limit. TM_TRY returns its error at
  // once, so a half-read input is never returned.
  TM_TRY(readBoundedJSON(r, kMaxCatalogBodyBytes, [&in](base::json::ObjectReader& o) {
    o.String("action", in.Action)
        .String("product_id", in.ProductID)
        .String("variant_id", in.VariantID)
        .String("price_id", in.PriceID)
        .String("revision", in.Revision)
        .String("slug", in.Slug)
        .String("kind", in.Kind)
        .String("tax_code", in.TaxCode)
        .String("name", in.Name)
        .String("summary", in.Summary)
        .String("description", in.Description)
        .String("status", in.Status)
        .String("inventory_mode", in.InventoryMode)
        .String("options_json", in.OptionsJSON)
        .String("customer_fields_json", in.CustomerFieldsJSON)
        .String("sku", in.SKU)
        .String("selections_json", in.SelectionsJSON)
        .String("currency", in.Currency)
        .String("unit_amount", in.UnitAmount)
        .String("minimum_amount", in.MinimumAmount)
        .String("maximum_amount", in.MaximumAmount)
        .String("billing", in.Billing)
        .String("interval", in.Interval)
        .String("stripe_price_id", in.StripePriceID)
        .String("tax_behavior", in.TaxBehavior)
        .String("stock_id", in.StockID)
        .String("on_hand", in.OnHand);
    // A boolean, or null for "not given".
    if (const boost::json::value* v = o.Value("customer_set"); v != nullptr && !v->is_null()) {
      // Any other JSON kind fails the whole read with ErrWrongType rather than being coerced; for
      // example "customer_set": "true" is refused.
      if (v->is_bool()) {
        in.CustomerSet = v->get_bool();
      } else {
        o.Fail(base::Error(base::json::ErrWrongType));
      }
    }
  }));
  return in;
}

void saveCatalogMutation(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r,
                         const commerceadmin::Actor& actor) {
  // The reader's own error is dropped, so every unreadable body gets the same 400 and message.
  auto in = readCatalogMutationInput(r);
  if (!in) {
    editingError(w, 400, "invalid_input", "The catalog fields are invalid.");
    return;
  }
  auto stores = commerceStores(kit);
  // When the stores are unavailable, their error becomes the command's result, so *stores is
  // dereferenced only after it succeeded.
  auto cmd = stores ? commerceadmin::catalogCommand(r.Context(), *stores, *in)
                    : base::Result<commerceadmin::CatalogMutationCommand>(stores.error());
  // In the same way, performCatalogCommand runs only for a built command; otherwise done holds the
  // first earlier error.
  const base::Result<void> done =
      cmd ? commerceadmin::performCatalogCommand(r.Context(), *stores, kit.clock(), kit.random(), actor, *cmd)
          : base::Result<void>(cmd.error());
  if (!done) {
    // answerEditingError writes the matching kCatalogAnswers entry and returns true. A revision
    // conflict gives 409, while invalid input and a missing record both give 422 with one message.
    // Any other error, an unavailable store included, falls through to the internal error.
    if (!answerEditingError(w, done.error(), kCatalogAnswers)) {
      kit.internalError(w, done.error(), "catalog mutation failed");
    }
    return;
  }
  base::json::Writer out;
  // cmd succeeded here, so its ProductID is set; for ProductID "product_mug" the location is
  // "/admin/catalog/product_mug/".
  out.BeginObject().StringMember("location", "/admin/catalog/" + cmd->ProductID + "/").EndObject();
  editingJSON(w, 200, out);
}

}  // namespace tavermoss::web

// The catalog endpoints of the editing API: the product list, one product with its variants
// and prices, each in its stored document form, and catalog changes through the catalog
// command both routes share, audited as made through the key.
#include "internal/web/catalog_mutation.h"
#include "internal/web/editing.h"
#include "internal/web/editingapi/editing_api.h"
#include "web/commerce/document.h"
#include "web/commerce/sqlite/store.h"

#include <algorithm>
#include <string>

namespace tavermoss::web::editingapi {
namespace {

constexpr int kMaxProductParts = 200;

// Each record's document as one array; the first encoding failure is returned.
template <class T>
base::Result<void> writeDocuments(base::json::Writer& out, const std::vector<T>& records, std::size_t count) {
  out.BeginArray();
  for (std::size_t i = 0; i < count; ++i) out.RawValue(TM_TRY(commerce::EncodeDocument(records[i])));
  out.EndArray();
  return base::Ok();
}

// The platform state always opens the commerce store; a state without one has no catalog to
// read or change, which is answered as unavailable rather than assumed away.
bool catalogAvailable(const RequestKit& kit, http::ResponseWriter& w) {
  if (kit.platform()->CommerceStore != nullptr) return true;
  editingError(w, 503, "unavailable", "Editing is unavailable.");
  return false;
}

}  // namespace

void EditingAPI::catalogList(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey&,
                             std::string_view) {
  if (!catalogAvailable(kit_, w)) return;
  auto products = kit_.platform()->CommerceStore->Products(r.Context(), kMaxListedItems + 1);
  if (!products) {
    kit_.internalError(w, products.error());
    return;
  }
  base::json::Writer out;
  out.BeginObject().Key("items");
  if (auto written = writeDocuments(out, *products, std::min<std::size_t>(products->size(), kMaxListedItems));
      !written) {
    kit_.internalError(w, written.error());
    return;
  }
  out.BoolMember("truncated", products->size() > kMaxListedItems).EndObject();
  editingJSON(w, 200, out);
}

void EditingAPI::catalogRead(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey&,
                             std::string_view id) {
  if (!catalogAvailable(kit_, w)) return;
  commerce::sqlite::Store& store = *kit_.platform()->CommerceStore;
  auto product = store.ProductByID(r.Context(), id);
  if (!product) {
    editingError(w, 404, "not_found", "Product not found.");
    return;
  }
  auto variants = store.VariantsForProduct(r.Context(), product->ID, kMaxProductParts);
  if (!variants) {
    kit_.internalError(w, variants.error());
    return;
  }
  auto prices = store.PricesForProduct(r.Context(), product->ID, kMaxProductParts);
  if (!prices) {
    kit_.internalError(w, prices.error());
    return;
  }
  auto document = commerce::EncodeDocument(*product);
  if (!document) {
    kit_.internalError(w, document.error());
    return;
  }
  // Members in the order of their names.
  base::json::Writer out;
  out.BeginObject().Key("prices");
  base::Result<void> written = writeDocuments(out, *prices, prices->size());
  if (written) {
    out.Key("product").RawValue(*document).Key("variants");
    written = writeDocuments(out, *variants, variants->size());
  }
  if (!written) {
    kit_.internalError(w, written.error());
    return;
  }
  out.EndObject();
  editingJSON(w, 200, out);
}

void EditingAPI::catalogMutation(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                                 std::string_view) {
  if (!catalogAvailable(kit_, w)) return;
  saveCatalogMutation(kit_, w, r, {.UserID = key.UserID, .EditingKeyID = key.ID});
}

}  // namespace tavermoss::web::editingapi

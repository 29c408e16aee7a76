// Catalog command bodies as hostile clients send them, and the three JSON documents a command
// carries (options, customer fields, selections). The readers must refuse anything outside
// their shape without crashing; a body they accept must write out and read back as the same
// input, and a document they accept must be one JSON value within the size bound.
#include "internal/web/catalog_mutation.h"
#include "base/http/request.h"
#include "base/json/json.h"
#include "internal/commerceadmin/catalog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tavermoss;
using commerceadmin::CatalogMutationInput;

base::http::Request jsonRequest(std::string body) {
  auto r = base::http::Request::New("POST", "/admin/catalog/mutation", std::move(body));
  if (!r) std::abort();
  r->Header().Set("Content-Type", "application/json");
  return std::move(*r);
}

std::vector<std::pair<std::string_view, const std::string*>> members(const CatalogMutationInput& in) {
  return {{"action", &in.Action},
          {"product_id", &in.ProductID},
          {"variant_id", &in.VariantID},
          {"price_id", &in.PriceID},
          {"revision", &in.Revision},
          {"slug", &in.Slug},
          {"kind", &in.Kind},
          {"tax_code", &in.TaxCode},
          {"name", &in.Name},
          {"summary", &in.Summary},
          {"description", &in.Description},
          {"status", &in.Status},
          {"inventory_mode", &in.InventoryMode},
          {"options_json", &in.OptionsJSON},
          {"customer_fields_json", &in.CustomerFieldsJSON},
          {"sku", &in.SKU},
          {"selections_json", &in.SelectionsJSON},
          {"currency", &in.Currency},
          {"unit_amount", &in.UnitAmount},
          {"minimum_amount", &in.MinimumAmount},
          {"maximum_amount", &in.MaximumAmount},
          {"billing", &in.Billing},
          {"interval", &in.Interval},
          {"stripe_price_id", &in.StripePriceID},
          {"tax_behavior", &in.TaxBehavior},
          {"stock_id", &in.StockID},
          {"on_hand", &in.OnHand}};
}

std::string write(const CatalogMutationInput& in) {
  base::json::Writer out;
  out.BeginObject();
  for (const auto& [name, value] : members(in)) out.StringMember(name, *value);
  if (in.CustomerSet) out.BoolMember("customer_set", *in.CustomerSet);
  out.EndObject();
  if (!out.Err()) std::abort();
  return out.Bytes();
}

// Every document the three decoders accept is one JSON value within the bound.
void documents(std::string_view text) {
  std::vector<tavermoss::commerce::Option> options;
  std::vector<tavermoss::commerce::CustomerField> fields;
  std::map<std::string, std::string> selections;
  const bool asOptions = commerceadmin::decodeCatalogJSON(text, options);
  const bool asFields = commerceadmin::decodeCatalogJSON(text, fields);
  const bool asSelections = commerceadmin::decodeCatalogJSON(text, selections);
  const bool any = asOptions || asFields || asSelections;
  if (any && (text.size() > commerceadmin::kMaxCatalogDocumentBytes || !base::json::Valid(text))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  documents(in);
  auto first = web::readCatalogMutationInput(jsonRequest(std::string(in)));
  if (!first) return 0;
  documents(first->OptionsJSON);
  documents(first->CustomerFieldsJSON);
  documents(first->SelectionsJSON);
  (void)commerceadmin::parseCatalogInt(first->Revision, 1);
  (void)commerceadmin::parseCatalogInt(first->OnHand, 0);

  // What was accepted writes out and reads back unchanged (when it still fits the bound).
  const std::string written = write(*first);
  if (written.size() > web::kMaxCatalogBodyBytes) return 0;
  auto again = web::readCatalogMutationInput(jsonRequest(written));
  if (!again || write(*again) != written) std::abort();
  return 0;
}

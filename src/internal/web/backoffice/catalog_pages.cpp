// The catalog's two back-office pages: the index of products and a product's page. Both only
// read the commerce store; their forms are sent as catalog commands by the page script.
#include "base/json/json.h"
#include "base/text/text.h"
#include "internal/commerceadmin/settings.h"
#include "internal/site/account.h"
#include "internal/site/catalog_admin.h"
#include "internal/site/order_records.h"
#include "internal/web/backoffice/back_office.h"
#include "internal/web/backoffice/catalog.h"
#include "web/commerce/errors.h"
#include "web/commerce/sqlite/store.h"
#include "web/websec/csrf.h"

#include <string>
#include <utility>

namespace tavermoss::web::backoffice {
namespace {

// Upper bound on the rows read for one page: the index lists at most this many products, and a
// product page at most this many variants and this many prices, whatever the store holds.
constexpr int kListLimit = 200;

// Re-lays a compact JSON text with one member or element per line and two spaces per
// level; an empty array or object stays on its line. Strings are copied as they stand.
std::string indented(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool inString = false;
  auto newline = [&out, &depth] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char ch = compact[i];
    // Inside a string every byte is copied unchanged; a backslash also copies the byte after it,
    // so an escaped quote such as \" does not end the string and brackets or commas inside strings
    // never change the layout.
    if (inString) {
      out.push_back(ch);
      if (ch == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (ch == '"') {
        inString = false;
      }
      continue;
    }
    switch (ch) {
      case '"':
        inString = true;
        out.push_back(ch);
        break;
      case '{':
      case '[':
        out.push_back(ch);
        // An opener followed straight by its closer is copied as a pair with depth unchanged.
        // Tracing {"a":[],"b":1} gives {, newline plus two spaces, "a": [], a comma and newline,
        // "b": 1, then a newline and } at column zero.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Depth drops before the newline, so the closing bracket lines up with the line that holds
        // its opener.
        --depth;
        newline();
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        newline();
        break;
      // Only colons gain a space; commas and brackets break lines, so the layout never puts spaces
      // inside keys or values.
      case ':': out.append(": "); break;
      default: out.push_back(ch);
    }
  }
  return out;
}

// An empty option list yields the text null. Otherwise each option becomes an object with id,
// label, required and a values array of id and label pairs, relaid by indented.
std::string optionsJSON(const std::vector<commerce::Option>& options) {
  if (options.empty()) return "null";
  base::json::Writer out;
  out.BeginArray();
  for (const commerce::Option& o : options) {
    out.BeginObject().StringMember("id", o.ID).StringMember("label", o.Label).BoolMember("required", o.Required);
    out.Key("values").BeginArray();
    for (const commerce::OptionValue& v : o.Values) {
      out.BeginObject().StringMember("id", v.ID).StringMember("label", v.Label).EndObject();
    }
    out.EndArray().EndObject();
  }
  out.EndArray();
  return out.Err() ? indented(out.Bytes()) : std::string();
}

// An empty field list also yields null. Each field carries id, label, kind and required; max_bytes
// is written only when nonzero, and choices go through OmitEmptyList.
std::string customerFieldsJSON(const std::vector<commerce::CustomerField>& fields) {
  if (fields.empty()) return "null";
  base::json::Writer out;
  out.BeginArray();
  for (const commerce::CustomerField& f : fields) {
    out.BeginObject()
        .StringMember("id", f.ID)
        .StringMember("label", f.Label)
        .StringMember("kind", f.Kind)
        .BoolMember("required", f.Required);
    if (f.MaxBytes != 0) out.IntMember("max_bytes", f.MaxBytes);
    out.OmitEmptyList("choices", f.Choices).EndObject();
  }
  out.EndArray();
  return out.Err() ? indented(out.Bytes()) : std::string();
}

// Members follow the map's key order, so they come sorted by option id. Unlike the two writers
// above, this text stays compact and is not passed through indented.
std::string selectionsJSON(const std::map<std::string, std::string>& selections) {
  base::json::Writer out;
  out.BeginObject();
  for (const auto& [option, value] : selections) out.StringMember(option, value);
  out.EndObject();
  return out.Err() ? out.Bytes() : std::string();
}

site::CatalogVariantView variantView(const commerce::Variant& v) {
  return {.ID = v.ID,
          .SKU = v.SKU,
          .Name = v.Name,
          .Status = v.Status,
          .InventoryMode = v.Inventory,
          .SelectionsJSON = selectionsJSON(v.Selections),
          .Revision = v.Revision};
}

// The currency is upper-cased for display, and the amount text comes from catalogPriceAmount, so
// fixed and customer-set prices read differently.
site::CatalogPriceView priceView(const commerce::Price& p) {
  return {.ID = p.ID,
          .VariantID = p.VariantID,
          .Currency = base::text::ToUpperSimple(p.Currency),
          .Billing = p.Billing,
          .Interval = p.Interval,
          .TaxBehavior = p.TaxBehavior,
          .Amount = catalogPriceAmount(p),
          .Active = p.Active};
}

// The stock row of stockID labelled label, when one was ever set.
base::Result<std::optional<site::CatalogInventoryView>> stockRow(commerce::sqlite::Store& store,
                                                                 const base::Context& ctx, const std::string& stockID,
                                                                 const std::string& label) {
  // A not-found answer means no stock row was ever written for this stock ID, which yields an
  // empty optional; any other store error is passed up to the caller.
  auto row = store.InventoryByStockID(ctx, stockID);
  if (!row) {
    if (row.error().Is(commerce::ErrNotFound)) return std::optional<site::CatalogInventoryView>();
    return row.error();
  }
  return std::optional<site::CatalogInventoryView>(
      site::CatalogInventoryView{.StockID = row->StockID,
                                 .Label = label,
                                 .Updated = site::humanAccountTime(row->UpdatedAt),
                                 .OnHand = row->OnHand,
                                 .Reserved = row->Reserved});
}

}  // namespace

// Formatting is left entirely to site::formatCents, so the catalog pages show amounts the same way
// the account pages do.
std::string catalogMoney(std::int64_t amount) { return site::formatCents(amount); }

std::string catalogPriceAmount(const commerce::Price& price) {
  // A fixed price shows its unit amount alone; a customer-set price shows its minimum and maximum
  // joined by a separator, as in the header's 5.00 to 100.00 example.
  if (!price.CustomerSet) return catalogMoney(price.UnitAmount);
  return catalogMoney(price.MinimumAmount) + "\xE2\x80\x93" + catalogMoney(price.MaximumAmount);
}

site::CatalogProductView catalogProductView(const commerce::Product& p) {
  return {.ID = p.ID,
          .Slug = p.Slug,
          .Kind = p.Kind,
          .TaxCode = p.TaxCode,
          .Name = p.Name,
          .Summary = p.Summary,
          .Description = p.Description,
          .Status = p.Status,
          .InventoryMode = p.InventoryMode,
          .OptionsJSON = optionsJSON(p.Options),
          .CustomerFieldsJSON = customerFieldsJSON(p.CustomerFields),
          .Revision = p.Revision,
          .Updated = site::humanAccountTime(p.UpdatedAt),
          .EditURL = "/admin/catalog/" + p.ID + "/"};
}

// Tracing "/admin/catalog/product_1/": the prefix is removed, then the final slash, leaving
// "product_1", nine bytes starting with a letter, which is returned.
std::optional<std::string> adminCatalogID(std::string_view path) {
  constexpr std::string_view prefix = "/admin/catalog/";
  // A path without the prefix is not refused here; whatever remains is checked by the same rules.
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  // The bounds of 3 and 128 bytes are the first byte plus the 2 to 127 that may follow it.
  if (path.size() < 3 || path.size() > 128) return std::nullopt;
  auto letterOrDigit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!letterOrDigit(path.front())) return std::nullopt;
  for (const char c : path) {
    if (!letterOrDigit(c) && c != '_' && c != '.' && c != ':' && c != '-') return std::nullopt;
  }
  return std::string(path);
}

// Every branch returns true, also after the guard has already answered with a redirect, 403 or
// 404.
bool BackOffice::adminCatalogIndex(http::ResponseWriter& w, http::Request& r) {
  const auto staff = contentPrincipal(kit_, w, r, "catalog.manage", true);
  if (!staff) return true;
  auto products = kit_.platform()->CommerceStore->Products(r.Context(), kListLimit);
  if (!products) {
    kit_.internalError(w, products.error(), "catalog index failed");
    return true;
  }
  site::CatalogAdminView v;
  v.IsIndex = true;
  for (const commerce::Product& p : *products) v.Products.push_back(catalogProductView(p));
  // A fresh identifier is drawn on every render and given to the view; failing to draw it ends the
  // page with an internal error.
  auto id = kit_.randomOpaqueID("product_");
  if (!id) {
    kit_.internalError(w, id.error(), "catalog index failed");
    return true;
  }
  v.NewProductID = std::move(*id);
  catalogPage(w, r, staff->sessionToken, std::move(v));
  return true;
}

bool BackOffice::adminCatalogDetail(http::ResponseWriter& w, http::Request& r) {
  const auto staff = contentPrincipal(kit_, w, r, "catalog.manage", true);
  if (!staff) return true;
  // A malformed identifier gets the not-found page before any store read.
  const auto productID = adminCatalogID(r.Path());
  if (!productID) {
    kit_.notFound(w, r);
    return true;
  }
  commerce::sqlite::Store& store = *kit_.platform()->CommerceStore;
  const base::Context& ctx = r.Context();
  auto fail = [&](const base::Error& err) {
    kit_.internalError(w, err, "catalog product page failed");
    return true;
  };
  auto product = store.ProductByID(ctx, *productID);
  if (!product) {
    // A missing product is answered as not found; any other store failure goes through fail as an
    // internal error.
    if (product.error().Is(commerce::ErrNotFound)) {
      kit_.notFound(w, r);
      return true;
    }
    return fail(product.error());
  }
  auto variants = store.VariantsForProduct(ctx, product->ID, kListLimit);
  if (!variants) return fail(variants.error());
  auto prices = store.PricesForProduct(ctx, product->ID, kListLimit);
  if (!prices) return fail(prices.error());

  site::CatalogAdminView v;
  v.Product = catalogProductView(*product);
  for (const commerce::Variant& x : *variants) v.Variants.push_back(variantView(x));
  for (const commerce::Price& x : *prices) v.Prices.push_back(priceView(x));
  // Only finite stock that was ever counted has a row; the product's own comes first.
  if (product->InventoryMode == commerce::kInventoryFinite) {
    auto row = stockRow(store, ctx, product->ID, product->Name);
    if (!row) return fail(row.error());
    if (*row) v.Inventory.push_back(std::move(**row));
  }
  // Variant rows follow the product's own row in the order the store returned the variants; only
  // variants with finite inventory are looked up.
  for (const commerce::Variant& x : *variants) {
    if (x.Inventory != commerce::kInventoryFinite) continue;
    auto row = stockRow(store, ctx, x.ID, x.Name);
    if (!row) return fail(row.error());
    if (*row) v.Inventory.push_back(std::move(**row));
  }
  // Both new identifiers are drawn on every render, only after all store reads have succeeded; if
  // either draw fails, the page ends with an internal error.
  auto variantID = kit_.randomOpaqueID("variant_");
  if (!variantID) return fail(variantID.error());
  auto priceID = kit_.randomOpaqueID("price_");
  if (!priceID) return fail(priceID.error());
  v.NewVariantID = std::move(*variantID);
  v.NewPriceID = std::move(*priceID);
  catalogPage(w, r, staff->sessionToken, std::move(v));
  return true;
}

// Both catalog pages end here. The view gains the base page, the commerce mode and the tax mode,
// and the CSRF token is bound to the session token and the "catalog-mutate" purpose.
void BackOffice::catalogPage(http::ResponseWriter& w, const http::Request& r, const std::string& sessionToken,
                             site::CatalogAdminView v) {
  v.Page = kit_.basePageView();
  v.Mode = std::string(commerce::String(kit_.commerceMode()));
  v.TaxMode = commerceSettings().TaxMode;
  // This purpose string must stay equal to kPurpose in adminCatalogMutation, or every token this
  // page hands out would be refused by the mutation call.
  auto token = websec::CSRFToken(sessionToken, "catalog-mutate");
  if (!token) {
    kit_.internalError(w, token.error(), "catalog page failed");
    return;
  }
  v.CSRFToken = std::move(*token);
  v.PasskeyScriptURL = kit_.scripts().catalog.url;
  v.PasskeyScriptIntegrity = kit_.scripts().catalog.sri;
  // The page is rendered in full before anything is written, with private, no-store caching; a
  // render error becomes an internal error, never half a page.
  auto page = rendered(site::CatalogAdminPage(std::move(v)), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error(), "render catalog page");
    return;
  }
  kit_.writeStatus(w, r, 200, *page);
}

}  // namespace tavermoss::web::backoffice

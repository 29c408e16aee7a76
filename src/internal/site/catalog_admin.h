// The catalog's back-office pages: the index of products with the form that creates a draft,
// and a product's page with its definition, variants, prices and finite stock, each with the
// forms that change them. The forms are never submitted by the browser: catalog-admin.js
// sends each as one JSON command and then loads the page the answer names.
#pragma once

#include "internal/site/chrome.h"
#include "vintra/component.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavermoss::site {

struct CatalogProductView {
  std::string ID{};
  std::string Slug{};
  std::string Kind{};
  std::string TaxCode{};
  std::string Name{};
  std::string Summary{};
  std::string Description{};
  std::string Status{};
  std::string InventoryMode{};
  // The options and customer fields as indented JSON; "null" when there are none.
  std::string OptionsJSON{};
  std::string CustomerFieldsJSON{};
  std::int64_t Revision = 0;
  std::string Updated{};
  std::string EditURL{};
};

struct CatalogVariantView {
  std::string ID{};
  std::string SKU{};
  std::string Name{};
  std::string Status{};
  std::string InventoryMode{};
  // Compact JSON, members sorted by key.
  std::string SelectionsJSON{};
  std::int64_t Revision = 0;
};

struct CatalogPriceView {
  std::string ID{};
  std::string VariantID{};  // empty for a price of the whole product
  std::string Currency{};   // upper case
  std::string Billing{};
  std::string Interval{};
  std::string TaxBehavior{};
  // "12.50", or "5.00–100.00" for an amount the customer chooses.
  std::string Amount{};
  bool Active = false;
};

struct CatalogInventoryView {
  std::string StockID{};
  std::string Label{};
  std::string Updated{};
  std::int64_t OnHand = 0;
  std::int64_t Reserved = 0;
};

struct CatalogAdminView {
  PageView Page{};
  std::string CSRFToken{};
  // The catalog script; the name is the one every back-office view gives its page script.
  std::string PasskeyScriptURL{};
  std::string PasskeyScriptIntegrity{};
  std::string Mode{};
  std::string TaxMode{};
  bool IsIndex = false;
  std::vector<CatalogProductView> Products{};
  CatalogProductView Product{};
  std::vector<CatalogVariantView> Variants{};
  std::vector<CatalogPriceView> Prices{};
  std::vector<CatalogInventoryView> Inventory{};
  // Identifiers proposed for the records the page's create forms make.
  std::string NewProductID{};
  std::string NewVariantID{};
  std::string NewPriceID{};
};

// The index when IsIndex is set, else the product's page.
vintra::ComponentFunc CatalogAdminPage(CatalogAdminView v);

}  // namespace tavermoss::site

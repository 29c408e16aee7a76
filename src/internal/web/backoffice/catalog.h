// The catalog pages of the back office: what they show of the stored catalog and how they
// read a product page's address. The changes the pages' script sends are the commerce
// rules' catalog command (internal/commerceadmin/catalog.h), carried by
// internal/web/catalog_mutation.h.
#pragma once

#include "internal/site/catalog_admin.h"
#include "web/commerce/catalog.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::web::backoffice {

// Amounts of minor units as the catalog pages show them: "12.50"; "5.00–100.00" for an
// amount the customer chooses within bounds.
std::string catalogMoney(std::int64_t amount);
std::string catalogPriceAmount(const commerce::Price& price);

// A product as the catalog pages show it.
site::CatalogProductView catalogProductView(const commerce::Product& p);

// The product identifier of a product page's path "/admin/catalog/<id>/" (the final slash
// may be missing): a letter or digit, then 2 to 127 of letters, digits, "_", ".", ":", "-".
std::optional<std::string> adminCatalogID(std::string_view path);

}  // namespace tavermoss::web::backoffice

// The addresses of the staff test storefront under its configured slug. The storefront's
// routes and the account navigation's storefront link read them, so they live with the
// request kit rather than in the storefront's own folder.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>

namespace tavermoss::web {

struct storefrontPaths {
  std::string baseNoSlash{};  // "/" + slug
  std::string index{};        // baseNoSlash + "/"
  std::string products{};     // + "/products/"
  std::string selectItem{};   // + "/cart/select/"
  std::string cart{};         // + "/cart/"
  std::string checkout{};     // + "/checkout/"
  std::string retry{};        // + "/checkout/retry/"
  std::string complete{};     // + "/checkout/complete/"
};

// The storefront addresses of the configured slug (trimmed; empty means "store"). Refuses a
// slug that is not one lower-case URL segment under 64 bytes, or one of the application's
// own first segments.
base::Result<storefrontPaths> newStorefrontPaths(std::string_view configured);

// The storefront link's label: each hyphen-separated word of the slug capitalised, joined
// by blanks ("test-shop" gives "Test Shop").
std::string storefrontNavigationLabel(std::string_view slug);

}  // namespace tavermoss::web

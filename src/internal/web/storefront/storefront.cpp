#include "internal/web/storefront/storefront.h"

namespace tavermoss::web::storefront {

Storefront::Storefront(RequestKit& kit)
    : kit_(kit), routes_(storefrontRoutes(kit.storefront()), /*labelSlashless=*/true) {}

bool Storefront::storeRoute(http::ResponseWriter& w, http::Request& r) {
  if (!routes_.Covers(r.Path())) return false;
  // The staff gate is not wired yet (it needs the signed-in principal's "catalog.manage"
  // decision), so no visitor passes it.
  kit_.notFound(w, r);
  return true;
}

}  // namespace tavermoss::web::storefront

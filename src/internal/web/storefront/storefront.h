// The staff test storefront under its configured slug (the addresses of paths.h). It opens
// only to signed-in staff who manage the catalog, while payments run in test mode with a
// gateway; every refusal is the ordinary not-found page, so nothing tells a refused visitor
// that a storefront exists.
#pragma once

#include "internal/web/kit.h"
#include "internal/web/routes.h"
#include "internal/web/storefront/paths.h"

#include <vector>

namespace tavermoss::web::storefront {

class Storefront {
 public:
  explicit Storefront(RequestKit& kit);
  Storefront(const Storefront&) = delete;
  Storefront& operator=(const Storefront&) = delete;

  // Answers the base address and every path under the index; false, having written
  // nothing, for any other path.
  bool storeRoute(http::ResponseWriter& w, http::Request& r);

  const Routes& routes() const { return routes_; }

 private:
  RequestKit& kit_;
  const RouteTable<Storefront> routes_;
};

// The storefront's table: the exact addresses, the product pages, then the rest of the
// storefront. The request log names a slashless form by the address it redirects to.
inline std::vector<Route<Storefront>> storefrontRoutes(const storefrontPaths& p) {
  return {
      {.path = p.baseNoSlash, .policy = Policy::Form, .nav = "storefront", .log = Log::Text, .label = p.index},
      {.path = p.index},
      {.path = p.selectItem, .slashless = true},
      {.path = p.cart, .slashless = true},
      {.path = p.checkout, .slashless = true},
      {.path = p.retry, .slashless = true},
      {.path = p.complete, .slashless = true},
      {.path = p.products, .match = Match::Below},
      {.path = p.index, .match = Match::Below, .policy = Policy::Form, .nav = "storefront"},
  };
}

}  // namespace tavermoss::web::storefront

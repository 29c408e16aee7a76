#include "internal/web/accountpages/account_pages.h"

namespace tavermoss::web::accountpages {

AccountPages::AccountPages(RequestKit& kit) : kit_(kit), routes_(kRoutes) {}

bool AccountPages::accountRoute(http::ResponseWriter& w, http::Request& r) {
  const auto hit = routes_.Claim(r.Path(), r.RawQuery());
  if (!hit) return false;
  if (!kit_.requireAccountCeiling(w)) return true;
  if (hit->slashless) {
    kit_.slashForm(w, r);
    return true;
  }
  return routes_.Answer(*this, *hit, w, r);
}

bool AccountPages::unavailable(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, "not found", 404);
  return true;
}

}  // namespace tavermoss::web::accountpages

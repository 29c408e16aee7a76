// The router of the back office and the gates of its sections.
#include "internal/web/backoffice/back_office.h"

namespace tavermoss::web::backoffice {

BackOffice::BackOffice(RequestKit& kit, editorial::FixedPages fixedPages)
    : kit_(kit), fixedPages_(fixedPages), routes_(kRoutes) {}

bool BackOffice::adminRoute(http::ResponseWriter& w, http::Request& r) {
  const auto hit = routes_.Claim(r.Path(), r.RawQuery());
  if (!hit) return false;
  // A slashless form redirects even when its section is switched off here.
  if (hit->slashless) {
    kit_.slashForm(w, r);
    return true;
  }
  if (!gate(w, r)) return true;
  (void)routes_.Answer(*this, *hit, w, r);
  return true;
}

bool BackOffice::gate(http::ResponseWriter& w, const http::Request& r) {
  const std::string& path = r.Path();
  if (path.starts_with("/admin/content/") || path.starts_with("/admin/media/")) return kit_.requirePublishing(w, r);
  if (path.starts_with("/admin/catalog/")) return requireCatalog(w, r);
  if (path.starts_with("/admin/commerce/")) return requireCommerceConfiguration(w, r);
  // The dashboard, access, invitations and orders.
  return kit_.requireAccountCeiling(w);
}

bool BackOffice::requireCatalog(http::ResponseWriter& w, const http::Request& r) const {
  if (kit_.platform() != nullptr && kit_.platform()->CommerceStore != nullptr) return true;
  kit_.notFound(w, r);
  return false;
}

bool BackOffice::requireCommerceConfiguration(http::ResponseWriter& w, const http::Request& r) const {
  if (kit_.platform() != nullptr && kit_.commerceMode() != commerce::Mode::Disabled) return true;
  kit_.notFound(w, r);
  return false;
}

bool BackOffice::commerceConfigurePage(http::ResponseWriter& w, const http::Request& r) {
  return contentPrincipal(kit_, w, r, "commerce.configure", true).has_value();
}

// The sections whose pages belong to other parts of the back office. Each row of the table
// names its own member, so serving a page is a change of one body here.
bool BackOffice::notServed(http::ResponseWriter& w, http::Request& r) {
  kit_.notFound(w, r);
  return true;
}
bool BackOffice::adminMedia(http::ResponseWriter& w, http::Request& r) {
  if (!media_) return notServed(w, r);
  media_(w, r);
  return true;
}

}  // namespace tavermoss::web::backoffice

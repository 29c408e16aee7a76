// The dashboard "/admin/": a link to each section the signed-in member of staff may use.
#include "internal/web/backoffice/back_office.h"

namespace tavermoss::web::backoffice {

// One failed permission lookup ends the request with 500 instead of a dashboard with some sections
// missing. If no section is allowed, the answer is 403 rather than an empty page.
bool BackOffice::adminDashboard(http::ResponseWriter& w, http::Request& r) {
  const auto principal = kit_.signedInOrToSignIn(w, r);
  if (!principal) return true;

  site::AdminView v;
  v.Page = kit_.pageViewFor("/admin/", "");
  // Commerce settings exist only while payments are on; otherwise the question is not asked.
  const bool payments = kit_.commerceMode() != commerce::Mode::Disabled;
  // Pairs each permission with the view flag its answer sets; a null target skips the question, so
  // with payments disabled CommerceAvailable is not written here.
  const std::pair<std::string_view, bool*> asked[] = {
      {"site.access.manage", &v.AccessAvailable}, {"content.draft.manage", &v.ContentAvailable},
      {"media.manage", &v.MediaAvailable},        {"catalog.manage", &v.CatalogAvailable},
      {"order.view", &v.OrdersAvailable},         {"commerce.configure", payments ? &v.CommerceAvailable : nullptr},
  };
  for (const auto& [permission, into] : asked) {
    if (into == nullptr) continue;
    auto allowed = contentPermission(kit_, r.Context(), principal->User.ID, permission);
    if (!allowed) {
      kit_.internalError(w, allowed.error(), "authorize back-office dashboard");
      return true;
    }
    *into = *allowed;
  }
  // Invitations need no question of their own and follow the access permission.
  v.InvitationsAvailable = v.AccessAvailable;
  // InvitationsAvailable is left out of this check because it always equals AccessAvailable.
  if (!v.AccessAvailable && !v.ContentAvailable && !v.MediaAvailable && !v.CatalogAvailable && !v.OrdersAvailable &&
      !v.CommerceAvailable) {
    w.Header().Set("Cache-Control", "no-store");
    http::WriteError(w, "forbidden", 403);
    return true;
  }
  auto page = rendered(site::AdminPage(std::move(v)), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error(), "render back-office dashboard");
    return true;
  }
  kit_.writeStatus(w, r, 200, *page);
  return true;
}

}  // namespace tavermoss::web::backoffice

// The back office under "/admin/": the dashboard, access, invitations, content, media,
// catalog, orders and commerce settings, and the editing-keys page. Its pages are not
// served yet: both routers decline every request, and the table gives the addresses their
// policy, navigation key and request-log label.
#pragma once

#include "internal/web/kit.h"
#include "internal/web/routes.h"

namespace tavermoss::web::backoffice {

class BackOffice {
 public:
  BackOffice();
  BackOffice(const BackOffice&) = delete;
  BackOffice& operator=(const BackOffice&) = delete;

  // The editing-keys page and its calls; false, having written nothing, for any other path.
  bool editingKeysRoute(http::ResponseWriter& w, http::Request& r);
  // Every other address of the table; false, having written nothing, for any other path.
  bool adminRoute(http::ResponseWriter& w, http::Request& r);

  const Routes& routes() const { return routes_; }

 private:
  static const Route<BackOffice> kRoutes[];

  const RouteTable<BackOffice> routes_;
};

// The editing-keys page and its calls come first: the request log names all of them by
// their section. Then the exact addresses, then the sections.
inline const Route<BackOffice> BackOffice::kRoutes[] = {
    {.path = "/admin/api-keys/", .match = Match::Below},
    {.path = "/admin/", .slashless = true},
    {.path = "/admin/access/", .slashless = true},
    {.path = "/admin/access/role/begin"},
    {.path = "/admin/access/role/finish"},
    {.path = "/admin/access/membership/begin"},
    {.path = "/admin/access/membership/finish"},
    {.path = "/admin/access/recovery/begin"},
    {.path = "/admin/access/recovery/finish"},
    {.path = "/admin/invitations/", .slashless = true},
    {.path = "/admin/invitations/mutation/begin"},
    {.path = "/admin/invitations/mutation/finish"},
    {.path = "/admin/content/", .slashless = true},
    {.path = "/admin/content/new/", .slashless = true},
    {.path = "/admin/content/save"},
    {.path = "/admin/content/transition"},
    {.path = "/admin/media/", .slashless = true},
    {.path = "/admin/orders/", .slashless = true},
    {.path = "/admin/orders/mutation/begin"},
    {.path = "/admin/orders/mutation/finish"},
    {.path = "/admin/catalog/", .slashless = true},
    {.path = "/admin/catalog/mutation"},
    {.path = "/admin/commerce/", .slashless = true},
    {.path = "/admin/commerce/reconciliation/", .slashless = true},
    {.path = "/admin/commerce/credentials/begin"},
    {.path = "/admin/commerce/credentials/finish"},
    // The detail pages below three sections.
    {.path = "/admin/orders/", .match = Match::Below},
    {.path = "/admin/catalog/", .match = Match::Below},
    {.path = "/admin/content/", .match = Match::Below},
    {.path = "/admin/", .match = Match::Below, .policy = Policy::Scripted, .nav = "admin", .log = Log::Unnamed},
};

}  // namespace tavermoss::web::backoffice

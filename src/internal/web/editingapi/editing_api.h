// The editing API under "/api/admin/v1/": the JSON interface of scripts and agents,
// authenticated by editing keys. Its endpoints are not served yet: the router declines
// every request.
#pragma once

#include "internal/web/kit.h"
#include "internal/web/routes.h"

namespace tavermoss::web::editingapi {

class EditingAPI {
 public:
  EditingAPI();
  EditingAPI(const EditingAPI&) = delete;
  EditingAPI& operator=(const EditingAPI&) = delete;

  // Every path under "/api/admin/v1/"; false, having written nothing, for any other path.
  bool editingAPIRoute(http::ResponseWriter& w, http::Request& r);

  const Routes& routes() const { return routes_; }

 private:
  static const Route<EditingAPI> kRoutes[];

  const RouteTable<EditingAPI> routes_;
};

inline const Route<EditingAPI> EditingAPI::kRoutes[] = {
    {.path = "/api/admin/v1/", .match = Match::Below},
};

}  // namespace tavermoss::web::editingapi

#include "internal/web/editingapi/editing_api.h"

namespace tavermoss::web::editingapi {

EditingAPI::EditingAPI() : routes_(kRoutes) {}

bool EditingAPI::editingAPIRoute(http::ResponseWriter&, http::Request&) { return false; }

}  // namespace tavermoss::web::editingapi

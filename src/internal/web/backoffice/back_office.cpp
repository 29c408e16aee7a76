#include "internal/web/backoffice/back_office.h"

namespace tavermoss::web::backoffice {

BackOffice::BackOffice() : routes_(kRoutes) {}

bool BackOffice::editingKeysRoute(http::ResponseWriter&, http::Request&) { return false; }

bool BackOffice::adminRoute(http::ResponseWriter&, http::Request&) { return false; }

}  // namespace tavermoss::web::backoffice

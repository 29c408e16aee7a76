// The back office's call that carries a catalog command from the catalog pages' script.
#include "internal/web/catalog_mutation.h"
#include "internal/web/backoffice/back_office.h"
#include "internal/web/editing.h"

#include <string>

namespace tavermoss::web::backoffice {
namespace {

constexpr std::string_view kPurpose = "catalog-mutate";

}  // namespace

bool BackOffice::adminCatalogMutation(http::ResponseWriter& w, http::Request& r) {
  const auto caller = routineContentMutationPrincipal(
      kit_, w, r, "catalog.manage", kPurpose,
      [this](http::ResponseWriter& rw, const http::Request& rr, std::string_view permission) {
        return contentPrincipal(kit_, rw, rr, permission, false);
      });
  if (!caller) return true;
  saveCatalogMutation(kit_, w, r, {.UserID = caller->principal.User.ID});
  return true;
}

}  // namespace tavermoss::web::backoffice

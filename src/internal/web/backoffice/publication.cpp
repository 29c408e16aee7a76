// The publication controls' call: the editor's script posts the chosen transition here.
#include "internal/web/backoffice/back_office.h"

#include "internal/web/content_transitions.h"
#include "internal/web/editing.h"

namespace tavermoss::web::backoffice {

bool BackOffice::adminContentTransition(http::ResponseWriter& w, http::Request& r) {
  // Only POST is served; any other method gets the kit's method-not-allowed answer naming POST,
  // and the request counts as handled.
  if (r.Method() != "POST") {
    kit_.methodNotAllowed(w, "POST");
    return true;
  }
  // Passes the content.publish permission and the content-publish token purpose; the lambda
  // resolves the principal through contentPrincipal with its last flag false.
  const auto caller = routineContentMutationPrincipal(
      kit_, w, r, "content.publish", "content-publish",
      [this](http::ResponseWriter& rw, const http::Request& rr, std::string_view permission) {
        return contentPrincipal(kit_, rw, rr, permission, false);
      });
  // Without a caller nothing more is written here, and the request still counts as handled.
  if (!caller) return true;
  saveContentTransition(kit_, contentStores(), w, r, caller->principal.User.ID);
  return true;
}

}  // namespace tavermoss::web::backoffice

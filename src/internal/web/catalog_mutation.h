// The catalog command as both of its routes carry it: the back office's call for the
// catalog pages' script and the editing API's endpoint read the same body, run the same
// command and give the same answers.
#pragma once

#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "internal/commerceadmin/catalog.h"
#include "internal/web/kit.h"

#include <cstddef>

namespace tavermoss::web {

// The largest catalog command body.
inline constexpr std::size_t kMaxCatalogBodyBytes = 98304;

// Reads a command body: Content-Type exactly "application/json", at most 98304 bytes, one
// object of the input's members and nothing else (unknown members, wrong types and trailing
// data refused). Every member is a JSON string except customer_set, a boolean or null.
// Every failure is one of the request kit's JSON reader errors.
base::Result<commerceadmin::CatalogMutationInput> readCatalogMutationInput(const http::Request& r);

// Reads, checks, performs and answers one command as actor: 200 with the location of the
// product's back-office page, 400 for a body that cannot be read, 409 for a catalog that
// moved on, 422 for a command that breaks a rule, else an internal error. The caller has
// checked the method, the caller's right to change the catalog and the editing limiter.
void saveCatalogMutation(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r,
                         const commerceadmin::Actor& actor);

}  // namespace tavermoss::web

// The guards of the back office's pages and calls, and the capability check they share
// with pages that show controls only to holders of a further capability. Every decision is
// made anew per request against the home organization's access policy.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "internal/web/editing.h"
#include "internal/web/kit.h"

#include <optional>
#include <string_view>

namespace tavermoss::web {

// Whether the user holds permission in the home organization. A denial is false; a failure
// to decide is an error, never a denial.
base::Result<bool> contentPermission(const RequestKit& kit, const base::Context& ctx, std::string_view userID,
                                     std::string_view permission);

// The guard of back-office pages (page set: an anonymous visitor is sent to the sign-in
// page) and calls (401 "authentication required"): a signed-in principal, a session
// cookie and a home organization (else the not-found page), and the permission (500 when
// it cannot be decided, 403 "forbidden" when denied). Nothing once it has answered.
// Callers sit behind a gate that made sure the platform state exists.
std::optional<staffCaller> contentPrincipal(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r,
                                            std::string_view permission, bool page);

// The guard of passkey-approved staff changes: contentPrincipal for a call, then the same
// origin, the X-CSRF-Token header of purpose under the session token and one credential
// attempt, in that order; any of these three failing answers 401 "authentication required".
std::optional<staffCaller> contentMutationPrincipal(RequestKit& kit, http::ResponseWriter& w, const http::Request& r,
                                                    std::string_view permission, std::string_view purpose);

}  // namespace tavermoss::web

// The signed-in principal travels in the request context: the session middleware puts it
// there, handlers read it.
#pragma once

#include "base/context/context.h"
#include "web/auth/auth.h"

#include <optional>

namespace tavermoss::auth {

// A derived context carrying a copy of p.
base::Context WithPrincipal(const base::Context& ctx, Principal p);
// The principal WithPrincipal stored, or nullopt.
std::optional<Principal> PrincipalFromContext(const base::Context& ctx);

}  // namespace tavermoss::auth

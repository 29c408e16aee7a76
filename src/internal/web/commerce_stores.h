// The stores and services the commerce rules work on, taken from the request kit's platform
// state for the areas that call them.
#pragma once

#include "base/error/error.h"
#include "internal/commerceadmin/commerceadmin.h"
#include "internal/web/kit.h"

namespace tavermoss::web {

// The platform state's commerce store, access service, home organization and whether a
// Stripe gateway runs. The platform always opens them; a state without them is refused
// with "web: commerce store unavailable" or "web: authorization is unavailable".
base::Result<commerceadmin::Stores> commerceStores(const RequestKit& kit);

}  // namespace tavermoss::web

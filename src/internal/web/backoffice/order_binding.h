// The document a passkey approval of an order action is bound to. The back office builds it
// from the order command of the first step and builds it again, from the order as stored
// then, at the second, so any change in between fails the approval.
#pragma once

#include "base/error/error.h"
#include "internal/commerceadmin/orders.h"

#include <string>
#include <string_view>

namespace tavermoss::web::backoffice {

// Compact JSON, members in a fixed order, the optional ones left out when empty (or zero),
// the update time in UTC with the fraction's trailing zeros dropped, and <, > and & escaped
// inside strings. The writer fails only when misused; such a fault of this program
// approves nothing.
base::Result<std::string> orderBinding(std::string_view organizationID, std::string_view actorUserID,
                                       const commerceadmin::OrderMutationCommand& command);

}  // namespace tavermoss::web::backoffice

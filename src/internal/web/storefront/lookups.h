// The buyer's own recent pending order, which the storefront's review and checkout take up
// again. The lookups it shares with other areas (accepted policies, the personal
// organization) are the commerce rules' (internal/web/commerce_kit.h).
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "internal/web/kit.h"
#include "web/commerce/order.h"

#include <chrono>
#include <string_view>

namespace tavermoss::web::storefront {

// How long a pending order stays the buyer's to retry.
inline constexpr std::chrono::minutes kRetryWindow{30};

// The user's pending order younger than the retry window; commerce::ErrNotFound for any
// other order, and the store's read error unchanged.
base::Result<commerce::Order> ownedPendingOrder(const base::Context& ctx, const RequestKit& kit,
                                                std::string_view userID, std::string_view orderID);

}  // namespace tavermoss::web::storefront

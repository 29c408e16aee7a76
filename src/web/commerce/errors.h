// The error values of the commerce core. The commerce store, cart resolution, the gateway,
// the worker and the commerce handlers all compare them by identity: err.Is(ErrNotFound).
#pragma once

#include "base/error/error.h"

namespace tavermoss::commerce {

// A record or an argument breaks a rule. Detailed forms wrap it (invalid in rules.h), so a
// test for it still holds.
inline constexpr base::ErrorCode ErrInvalidValue{"commerce: invalid value"};
// No such stored record.
inline constexpr base::ErrorCode ErrNotFound{"commerce: not found"};
// A guarded write found other stored state than the caller read.
inline constexpr base::ErrorCode ErrRevisionConflict{"commerce: revision conflict"};
// A product, variant or price exists but may not be sold.
inline constexpr base::ErrorCode ErrProductUnavailable{"commerce: product is unavailable"};
// Price, product and variant of a cart line do not belong together.
inline constexpr base::ErrorCode ErrPriceNotForProduct{"commerce: price does not belong to the selected product"};
// A chosen amount outside the price's bounds.
inline constexpr base::ErrorCode ErrCustomerAmountOutOfBounds{
    "commerce: customer amount is outside the configured bounds"};
// Not enough available stock.
inline constexpr base::ErrorCode ErrInsufficientInventory{"commerce: insufficient inventory"};
// An answer of Stripe that does not match the request or the payment mode.
inline constexpr base::ErrorCode ErrInvalidProviderState{"commerce: provider state is invalid"};

// One checkout charges one currency, either once or by subscription.
inline constexpr base::ErrorCode ErrMixedCheckout{
    "commerce: one checkout cannot mix currency or one-time and recurring billing"};

}  // namespace tavermoss::commerce

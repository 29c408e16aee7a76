// Three lookups about a buyer that the storefront, the account billing pages and the
// commerce settings share: which policy revisions a cart's buyer accepts, the buyer's own
// recent pending order, and the buyer's single personal organization (to which storefront
// orders, the Stripe customer binding and subscriptions belong).
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "internal/web/kit.h"
#include "web/commerce/merchant.h"
#include "web/commerce/order.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web::storefront {

// How long a pending order stays the buyer's to retry.
inline constexpr std::chrono::minutes kRetryWindow{30};

inline constexpr base::ErrorCode ErrMultiplePersonalOrganizations{
    "web: account has multiple active personal organizations"};

// The policies the buyer of these lines accepts, in the order terms, privacy, refund, then
// shipping for a physical line, then cancellation and subscription for a recurring one.
// The configured list (merchant.AcceptedPolicies) is checked whole, so one bad entry fails
// every cart; published policy pages replace the configured entry of their kind. Every
// failure, a store failure included, is commerce::ErrProductUnavailable.
base::Result<std::vector<commerce::PolicySnapshot>> acceptedPoliciesForLines(
    const base::Context& ctx, const RequestKit& kit, const commerce::MerchantSnapshot& merchant,
    const std::vector<commerce::ResolvedLine>& lines);

// The user's pending order younger than the retry window; commerce::ErrNotFound for any
// other order, and the store's read error unchanged.
base::Result<commerce::Order> ownedPendingOrder(const base::Context& ctx, const RequestKit& kit,
                                                std::string_view userID, std::string_view orderID);

// The user's one active personal organization, reached through an active membership;
// commerce::ErrNotFound when there is none, ErrMultiplePersonalOrganizations for two.
base::Result<std::string> personalOrganizationID(const base::Context& ctx, const RequestKit& kit,
                                                 std::string_view userID);

}  // namespace tavermoss::web::storefront

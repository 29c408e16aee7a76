// Two lookups about a buyer that the storefront, the account's billing pages and checkout
// readiness share: which policy revisions a cart's buyer accepts, and the buyer's single
// personal organization, to which storefront orders, the Stripe customer binding and
// subscriptions belong.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "internal/persistence/store.h"
#include "web/commerce/merchant.h"
#include "web/commerce/order.h"
#include "web/organizations/service.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerceadmin {

// Two active personal organizations of one person. The text is the one logs have always
// carried.
inline constexpr base::ErrorCode ErrMultiplePersonalOrganizations{
    "web: account has multiple active personal organizations"};

// Every policy a buyer may accept, by kind. The configured list (merchant.AcceptedPolicies)
// is checked whole, so one bad entry fails every cart: each address must be https on the
// public origin's host. Published policy pages of the content store, when there is one,
// replace the configured entry of their kind. Every failure, a store failure included, is
// commerce::ErrProductUnavailable.
using AcceptedPolicyMap = std::map<std::string, commerce::PolicySnapshot, std::less<>>;
base::Result<AcceptedPolicyMap> acceptedPolicies(const base::Context& ctx, persistence::Store* contentStore,
                                                 std::string_view publicOrigin,
                                                 const commerce::MerchantSnapshot& merchant);

// Of those, the ones the buyer of these lines accepts, in the order terms, privacy, refund,
// then shipping for a physical line, then cancellation and subscription for a recurring
// one; commerce::ErrProductUnavailable when one is missing.
base::Result<std::vector<commerce::PolicySnapshot>> requiredPolicies(const AcceptedPolicyMap& accepted,
                                                                     const std::vector<commerce::ResolvedLine>& lines);

// acceptedPolicies, then requiredPolicies.
base::Result<std::vector<commerce::PolicySnapshot>> acceptedPoliciesForLines(
    const base::Context& ctx, persistence::Store* contentStore, std::string_view publicOrigin,
    const commerce::MerchantSnapshot& merchant, const std::vector<commerce::ResolvedLine>& lines);

// The user's one active personal organization, reached through an active membership;
// commerce::ErrNotFound when there is none, ErrMultiplePersonalOrganizations for two.
base::Result<std::string> personalOrganizationID(const base::Context& ctx, const organizations::Service& organizations,
                                                 std::string_view userID);

}  // namespace tavermoss::commerceadmin

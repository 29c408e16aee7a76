// How the areas reach the commerce rules (internal/commerceadmin) through the request kit:
// the stores from the platform state, and the buyer lookups over the kit's content store
// and public origin.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "internal/commerceadmin/commerceadmin.h"
#include "internal/commerceadmin/settings.h"
#include "internal/web/kit.h"
#include "web/commerce/merchant.h"
#include "web/commerce/order.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web {

// The platform state's commerce store, access service, home organization and whether a
// Stripe gateway runs. The platform always opens them; a state without them is refused
// with "web: commerce store unavailable" or "web: authorization is unavailable".
base::Result<commerceadmin::Stores> commerceStores(const RequestKit& kit);

// commerceadmin::acceptedPoliciesForLines over the platform's content store (none without
// a platform state) and the kit's public origin.
base::Result<std::vector<commerce::PolicySnapshot>> acceptedPoliciesForLines(
    const base::Context& ctx, const RequestKit& kit, const commerce::MerchantSnapshot& merchant,
    const std::vector<commerce::ResolvedLine>& lines);

// commerceadmin::commerceReadiness over the same content store and public origin.
commerceadmin::CommerceReadinessView commerceReadiness(const base::Context& ctx, const RequestKit& kit,
                                                       const commerceadmin::Settings& settings, bool gatewayConfigured);

// commerceadmin::personalOrganizationID through the platform's organizations service;
// "web: organization dependencies unavailable" without one.
base::Result<std::string> personalOrganizationID(const base::Context& ctx, const RequestKit& kit,
                                                 std::string_view userID);

}  // namespace tavermoss::web

/*
 * Builds the commerce rules' Stores from the request kit's platform state, refusing with a fixed
 * error when the state, its commerce store or its access service is absent, and records in
 * GatewayConfigured whether a Stripe service is set.
 */
#include "internal/web/commerce_stores.h"

namespace tavermoss::web {

base::Result<commerceadmin::Stores> commerceStores(const RequestKit& kit) {
  const platform::State* state = kit.platform();
  if (state == nullptr || state->CommerceStore == nullptr) return base::NewError("web: commerce store unavailable");
  if (state->Access == nullptr) return base::NewError("web: authorization is unavailable");
  return commerceadmin::Stores{.Commerce = *state->CommerceStore,
                               .Access = *state->Access,
                               .HomeOrganizationID = state->HomeOrganizationID,
                               .GatewayConfigured = state->Stripe != nullptr};
}

}  // namespace tavermoss::web

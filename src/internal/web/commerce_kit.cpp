/*
 * Adapts the request kit to the commerce rules. commerceStores gathers the platform state's stores
 * into a commerceadmin::Stores, and the other three functions forward to the commerceadmin
 * functions of the same name with what the kit supplies. Policy and readiness lookups take the
 * platform's application store, or null when the kit has no platform state, along with the kit's
 * public origin. Missing dependencies are checked first and returned as errors with fixed
 * messages.
 */
#include "internal/web/commerce_kit.h"

#include "internal/commerceadmin/buyers.h"

namespace tavermoss::web {

base::Result<commerceadmin::Stores> commerceStores(const RequestKit& kit) {
  const platform::State* state = kit.platform();
  // The commerce store is checked before the access service, so a state missing both reports the
  // commerce store. GatewayConfigured is true exactly when a Stripe service is set on the state.
  if (state == nullptr || state->CommerceStore == nullptr) return base::NewError("web: commerce store unavailable");
  if (state->Access == nullptr) return base::NewError("web: authorization is unavailable");
  return commerceadmin::Stores{.Commerce = *state->CommerceStore,
                               .Access = *state->Access,
                               .HomeOrganizationID = state->HomeOrganizationID,
                               .GatewayConfigured = state->Stripe != nullptr};
}

namespace {

// The store of published policy pages; none without a platform state.
persistence::Store* contentStore(const RequestKit& kit) {
  // A missing platform gives null, which is handed on unchanged to the commerceadmin call.
  return kit.platform() != nullptr ? kit.platform()->AppStore.get() : nullptr;
}

}  // namespace

base::Result<std::vector<commerce::PolicySnapshot>> acceptedPoliciesForLines(
    const base::Context& ctx, const RequestKit& kit, const commerce::MerchantSnapshot& merchant,
    const std::vector<commerce::ResolvedLine>& lines) {
  return commerceadmin::acceptedPoliciesForLines(ctx, contentStore(kit), kit.publicOrigin(), merchant, lines);
}

commerceadmin::CommerceReadinessView commerceReadiness(const base::Context& ctx, const RequestKit& kit,
                                                       const commerceadmin::Settings& settings,
                                                       bool gatewayConfigured) {
  return commerceadmin::commerceReadiness(ctx, contentStore(kit), kit.publicOrigin(), settings, gatewayConfigured);
}

base::Result<std::string> personalOrganizationID(const base::Context& ctx, const RequestKit& kit,
                                                 std::string_view userID) {
  const platform::State* state = kit.platform();
  // A missing state and a missing organizations service give the same error.
  if (state == nullptr || !state->Organizations) return base::NewError("web: organization dependencies unavailable");
  return commerceadmin::personalOrganizationID(ctx, *state->Organizations, userID);
}

}  // namespace tavermoss::web

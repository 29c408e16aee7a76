// The editing API's router and its bearer-key principal.
#include "internal/web/editingapi/editing_api.h"

#include "base/timefmt/timefmt.h"
#include "internal/policy/policy.h"
#include "internal/web/editing.h"
#include "web/access/access.h"
#include "web/authwebauthn/service.h"
#include "web/websec/origin.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tavermoss::web::editingapi {
namespace {

constexpr std::string_view kRefused = "The editing key cannot authorize this request.";
constexpr std::string_view kBearer = "Bearer ";

}  // namespace

std::string replyTime(base::Time t) {
  // The zero time is written as the first instant of year 1, as clients of the API read it.
  return base::timefmt::IsZero(t) ? std::string("0001-01-01T00:00:00Z") : base::timefmt::FormatRFC3339Nano(t);
}

// Tested in this order, so the fixed action paths are never taken for identifiers.
const EditingAPI::endpoint EditingAPI::kEndpoints[] = {
    {"commerce", false, {Method::Get}, "commerce:read", &EditingAPI::apiCommerceStatus},
    {"commerce/credentials", false, {Method::Post}, "commerce:configure", &EditingAPI::apiCommerceCredentials},
    {"commerce/reconciliation", false, {Method::Get}, "commerce:read", &EditingAPI::apiCommerceReconciliation},
    {"orders", false, {Method::Get}, "orders:read", &EditingAPI::orderList},
    {"orders/fulfillment", false, {Method::Post}, "orders:fulfill", &EditingAPI::orderMutation},
    {"orders/refund", false, {Method::Post}, "orders:refund", &EditingAPI::orderMutation},
    {"orders/cancel", false, {Method::Post}, "orders:refund", &EditingAPI::orderMutation},
    {"orders/", true, {Method::Get}, "orders:read", &EditingAPI::orderRead},
    {"content", false, {Method::Get}, "content:read", &EditingAPI::contentList},
    {"content/save", false, {Method::Post}, "content:write", &EditingAPI::contentSave},
    {"content/transition", false, {Method::Post}, "content:publish", &EditingAPI::contentTransition},
    {"content/", true, {Method::Get}, "content:read", &EditingAPI::contentRead},
    {"catalog", false, {Method::Get}, "catalog:read", &EditingAPI::catalogList},
    {"catalog/mutation", false, {Method::Post}, "catalog:write", &EditingAPI::catalogMutation},
    {"catalog/", true, {Method::Get}, "catalog:read", &EditingAPI::catalogRead},
};

EditingAPI::EditingAPI(RequestKit& kit, editorial::FixedPages fixedPages)
    : kit_(kit), fixedPages_(fixedPages), routes_(kRoutes) {}

const EditingAPI::endpoint* EditingAPI::find(std::string_view rest, std::string_view& id) {
  for (const endpoint& e : kEndpoints) {
    if (!e.identified) {
      if (rest == e.path) {
        id = {};
        return &e;
      }
      continue;
    }
    if (!rest.starts_with(e.path)) continue;
    const std::string_view tail = rest.substr(e.path.size());
    if (tail.find('/') != std::string_view::npos) continue;
    id = tail;
    return &e;
  }
  return nullptr;
}

bool EditingAPI::editingAPIRoute(http::ResponseWriter& w, http::Request& r) {
  const std::string_view path = r.Path();
  if (!path.starts_with(kPathPrefix)) return false;
  w.Header().Set("Cache-Control", "private, no-store");
  w.Header().Set("X-Robots-Tag", "noindex, nofollow");

  // The key's user and capability are read through the passkey and access services;
  // without them no key can be judged, so editing is unavailable as a whole.
  const platform::State* state = kit_.platform();
  if (state == nullptr || state->AppStore == nullptr || state->HomeOrganizationID.empty() ||
      state->Passkeys == nullptr || state->Access == nullptr) {
    editingError(w, 503, "unavailable", "Editing is unavailable.");
    return true;
  }

  std::string_view id;
  const endpoint* e = find(path.substr(kPathPrefix.size()), id);
  if (e == nullptr) {
    editingError(w, 404, "not_found", "Unknown editing endpoint.");
    return true;
  }
  // A method the endpoint does not list is refused before the key is read; the headers set
  // above keep their place in that answer.
  if (!e->methods.Accepts(r.Method())) {
    kit_.methodNotAllowed(w, e->methods.Allow());
    return true;
  }
  auto key = editingAPIPrincipal(w, r, e->scope);
  if (!key) return true;
  const http::Request keyed = r.WithContext(withEditingKey(r.Context(), key->ID));
  (this->*e->handle)(w, keyed, *key, id);
  return true;
}

std::optional<persistence::EditingKey> EditingAPI::editingAPIPrincipal(http::ResponseWriter& w, const http::Request& r,
                                                                       std::string_view scope) {
  auto unauthorized = [&w]() -> std::optional<persistence::EditingKey> {
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"Ferrolin editor\"");
    editingError(w, 401, "unauthorized", kRefused);
    return std::nullopt;
  };
  const platform::State& state = *kit_.platform();

  // A browser page of another site may not drive the API with a key it has got hold of;
  // scripts send no Origin and are not checked.
  if (!r.Header().Get("Origin").empty() && !websec::SameOrigin(r, kit_.publicOrigin())) {
    editingError(w, 403, "forbidden", kRefused);
    return std::nullopt;
  }

  const std::vector<std::string> authorization = r.Header().Values("Authorization");
  if (authorization.size() != 1 || !authorization.front().starts_with(kBearer)) return unauthorized();
  const std::string_view token = std::string_view(authorization.front()).substr(kBearer.size());

  auto key = state.AppStore->AuthenticateEditingKey(r.Context(), token, kit_.clock().Now());
  if (!key) return unauthorized();
  if (key->OrganizationID != state.HomeOrganizationID) return unauthorized();
  if (std::find(key->Scopes.begin(), key->Scopes.end(), scope) == key->Scopes.end()) {
    editingError(w, 403, "scope_required", kRefused);
    return std::nullopt;
  }

  // Only an active account whose registration is complete and who need not change the
  // password may act, now as at issue.
  auto user = state.Passkeys->UserByID(r.Context(), key->UserID);
  if (!user || !user->Active() || user->PasswordChangeRequired) return unauthorized();

  auto decision = state.Access->Authorize(
      r.Context(), key->UserID, policy::AutomationScopePermission(scope),
      access::Scope{.OrganizationID = state.HomeOrganizationID, .ProjectID = {}, .EnvironmentID = {}, .ServiceID = {}});
  if (!decision) {
    kit_.internalError(w, decision.error());
    return std::nullopt;
  }
  if (!decision->Allowed) {
    editingError(w, 403, "permission_required", kRefused);
    return std::nullopt;
  }
  if (!allowEditing(kit_, w, key->UserID)) return std::nullopt;
  return std::move(*key);
}

}  // namespace tavermoss::web::editingapi

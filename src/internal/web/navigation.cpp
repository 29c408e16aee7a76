// The per-request account navigation that every HTML page carries in its header, spliced
// in by writeStatus just before the page is written.
#include "internal/web/kit.h"

#include "vintra/sink.h"
#include "web/auth/context.h"

#include <string>
#include <string_view>

namespace tavermoss::web {

bool RequestKit::staffStorefrontAvailable(const base::Context&, std::string_view) const {
  if (commerceMode_ != commerce::Mode::Test) return false;
  if (platform_ == nullptr || !platform_->Stripe || !platform_->CommerceStore || !platform_->AppStore) return false;
  if (platform_->HomeOrganizationID.empty()) return false;
  // The last condition is the access service's "catalog.manage" decision for the home
  // organization; without that service nobody holds it.
  return false;
}

site::AccountNavigationView RequestKit::accountNavigationView(const http::Request& r) const {
  site::AccountNavigationView v;
  if (addresses_ != nullptr) v.Current = std::string(addresses_->NavigationFor(r.Path()));
  if (platform_ == nullptr) return v;
  v.AccountsEnabled = true;
  const auto principal = auth::PrincipalFromContext(r.Context());
  if (!principal) return v;
  v.SignedIn = true;
  // The back-office link appears once the access service can tell which staff pages the
  // user may open; until then it stays hidden.
  if (staffStorefrontAvailable(r.Context(), principal->User.ID)) {
    v.StoreURL = storefront_.index;
    v.StoreLabel = storefront::storefrontNavigationLabel(std::string_view(storefront_.baseNoSlash).substr(1));
  }
  return v;
}

immutableResponse RequestKit::withAccountNavigation(const http::Request& r, const immutableResponse& resp) const {
  if (!resp.contentType.starts_with("text/html")) return resp;
  const std::string_view body = resp.Body();
  const size_t start = body.find(site::kAccountNavigationStart);
  if (start == std::string_view::npos) return resp;
  const size_t afterStart = start + site::kAccountNavigationStart.size();
  const size_t end = body.find(site::kAccountNavigationEnd, afterStart);
  if (end == std::string_view::npos) {
    logger_.Error("account navigation end marker is missing", {{"path", r.Path()}});
    return resp;
  }
  const site::AccountNavigationView view = accountNavigationView(r);
  vintra::StringSink fragment;
  if (auto ok = vintra::Render(r.Context(), fragment, site::AccountNavigation(view)); !ok) {
    logger_.Error("render account navigation", {{"path", r.Path()}, {"error", ok.error()}});
    return resp;
  }
  std::string spliced;
  spliced.reserve(body.size() + fragment.String().size());
  spliced.append(body.substr(0, afterStart));
  spliced.append(fragment.String());
  spliced.append(body.substr(end));
  immutableResponse out = resp;
  out.etag = strongETag(spliced);
  out.body = std::make_shared<const std::string>(std::move(spliced));
  if (view.SignedIn) out.cache = "private, no-store";
  return out;
}

}  // namespace tavermoss::web

/*
 * Guards and dispatches every request under the storefront's base address: refused visitors get
 * the not-found page, slashless forms are redirected, exact paths go to their handlers, and the
 * rest below the products is read as a product slug. It also holds the random-ID and Checkout-URL
 * helpers and the staff guard itself.
 */
#include "internal/web/storefront/storefront.h"

#include "base/encoding/encoding.h"
#include "base/url/url.h"
#include "web/auth/context.h"
#include "web/authhttp/cookie.h"
#include "web/commerce/errors.h"

namespace tavermoss::web::storefront {
namespace {

// The path without its final "/".
std::string_view slashless(std::string_view path) { return path.substr(0, path.size() - 1); }

}  // namespace

base::Result<std::string> randomOpaqueID(base::Random& random, std::string_view prefix) {
  return base::OpaqueID(random, prefix);
}

bool validStripeCheckoutURL(std::string_view address) {
  auto u = base::url::Parse(address);
  return u && u->scheme == "https" && u->host == kStripeCheckoutHost && !u->user &&
         u->EscapedPath().starts_with("/c/pay/");
}

Storefront::Storefront(RequestKit& kit, commerceadmin::Settings settings)
    : kit_(kit), settings_(std::move(settings)), routes_(storefrontRoutes(kit.storefront()), /*labelSlashless=*/true) {}

bool Storefront::storeRoute(http::ResponseWriter& w, http::Request& r) {
  const storefrontPaths& p = kit_.storefront();
  const std::string& path = r.Path();
  // Any other path returns false with nothing written, so other handlers can take it.
  if (path != p.baseNoSlash && !path.starts_with(p.index)) return false;
  // The guard comes before any redirect, so a refused visitor learns nothing of the layout.
  const auto s = staffTestStorePrincipal(w, r);
  if (!s) return true;

  // The base and each exact page without its final slash get the slash-form answer instead of a
  // handler.
  if (path == p.baseNoSlash || path == slashless(p.selectItem) || path == slashless(p.cart) ||
      path == slashless(p.checkout) || path == slashless(p.retry) || path == slashless(p.complete)) {
    kit_.slashForm(w, r);
    return true;
  }
  if (path == p.index) {
    storefrontIndex(w, r);
  } else if (path == p.selectItem) {
    storefrontSelect(w, r, *s);
  } else if (path == p.cart) {
    storefrontCart(w, r, *s);
  } else if (path == p.checkout) {
    storefrontCheckout(w, r, *s);
  } else if (path == p.retry) {
    storefrontCheckoutRetry(w, r, *s);
  } else if (path == p.complete) {
    storefrontComplete(w, r, *s);
  } else if (!path.starts_with(p.products)) {
    kit_.notFound(w, r);
  } else {
    // Reads the slug after the products address. For example, "mug/" opens the product page and
    // "mug" gets the slash-form answer, while "" or "a/b/" give the not-found page.
    std::string_view slug = std::string_view(path).substr(p.products.size());
    const bool withSlash = slug.ends_with('/');
    if (withSlash) slug.remove_suffix(1);
    if (slug.empty() || slug.find('/') != std::string_view::npos) {
      kit_.notFound(w, r);
    } else if (withSlash) {
      storefrontProduct(w, r, *s, slug);
    } else {
      kit_.slashForm(w, r);
    }
  }
  return true;
}

std::optional<Storefront::staff> Storefront::staffTestStorePrincipal(http::ResponseWriter& w, http::Request& r) {
  const platform::State* state = kit_.platform();
  // Outside test mode, or with any required service or the home organization missing, the
  // storefront looks absent.
  if (kit_.commerceMode() != commerce::Mode::Test || state == nullptr || !state->Stripe || !state->CommerceStore ||
      !state->AppStore || state->HomeOrganizationID.empty()) {
    kit_.notFound(w, r);
    return std::nullopt;
  }
  auto principal = auth::PrincipalFromContext(r.Context());
  if (!principal) {
    kit_.notFound(w, r);
    return std::nullopt;
  }
  auto token = authhttp::SessionToken(r, authhttp::SessionCookie());
  if (!token || !state->Access) {
    kit_.notFound(w, r);
    return std::nullopt;
  }
  access::Scope scope;
  scope.OrganizationID = state->HomeOrganizationID;
  // Staff are those allowed catalog.manage in the home organization. Only a failure of the
  // authorization call itself becomes a 500.
  auto decision = state->Access->Authorize(r.Context(), principal->User.ID, "catalog.manage", scope);
  if (!decision) {
    kit_.internalError(w, decision.error());
    return std::nullopt;
  }
  if (!decision->Allowed) {
    kit_.notFound(w, r);
    return std::nullopt;
  }
  return staff{.token = std::move(*token), .principal = std::move(*principal)};
}

void Storefront::storefrontBadRequest(http::ResponseWriter& w) const {
  // The 400 answer is also marked no-store.
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, "invalid test storefront request", 400);
}

}  // namespace tavermoss::web::storefront

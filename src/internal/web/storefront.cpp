// The staff test storefront's addresses, its route and the Stripe webhook receiver.
#include "internal/web/handler.h"

#include "base/text/text.h"
#include "internal/config/reserved_slugs.h"

#include <fmt/format.h>

namespace tavermoss::web {
namespace {

constexpr std::size_t kMaxSlugBytes = 64;

// Lower-case letters and digits in groups joined by single hyphens.
bool slugSegment(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  char prev = 0;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    if (c == '-' && prev == '-') return false;
    prev = c;
  }
  return true;
}

}  // namespace

base::Result<storefrontPaths> newStorefrontPaths(std::string_view configured) {
  std::string_view slug = base::text::TrimSpace(configured);
  if (slug.empty()) slug = "store";
  if (slug.size() >= kMaxSlugBytes || !slugSegment(slug)) {
    return base::NewError("web: storefront slug must be one lowercase URL segment");
  }
  if (config::IsReservedStorefrontSlug(slug)) {
    return base::NewError(fmt::format("web: storefront slug {} conflicts with an application route", base::text::Quote(slug)));
  }
  storefrontPaths p;
  p.baseNoSlash = "/" + std::string(slug);
  p.index = p.baseNoSlash + "/";
  p.products = p.baseNoSlash + "/products/";
  p.selectItem = p.baseNoSlash + "/cart/select/";
  p.cart = p.baseNoSlash + "/cart/";
  p.checkout = p.baseNoSlash + "/checkout/";
  p.retry = p.baseNoSlash + "/checkout/retry/";
  p.complete = p.baseNoSlash + "/checkout/complete/";
  return p;
}

std::string storefrontPaths::routeLabel(std::string_view path) const {
  if (path == baseNoSlash || path == index) return index;
  for (const std::string* address : {&selectItem, &cart, &checkout, &retry, &complete}) {
    const std::string_view a = *address;
    if (path == a || path == a.substr(0, a.size() - 1)) return *address;
  }
  if (path.starts_with(products)) return products + "*";
  return index + "*";
}

bool Handler::storeRoute(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.Path();
  if (path != storefront_.baseNoSlash && !path.starts_with(storefront_.index)) return false;
  // The storefront opens only to signed-in staff who manage the catalog, while payments run
  // in test mode with a gateway. Every refusal is the ordinary not-found page, so nothing
  // tells a refused visitor that a storefront exists. The sign-in and authorization steps
  // of the gate are not wired yet, so no visitor passes it.
  notFound(w, r);
  return true;
}

void Handler::stripeWebhook(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  if (r.Method() != "POST") {
    methodNotAllowed(w, "POST");
    return;
  }
  // Without the gateway and the commerce store no event can be verified or kept. The
  // platform state carries neither yet.
  http::WriteError(w, "webhook unavailable", 503);
}

}  // namespace tavermoss::web

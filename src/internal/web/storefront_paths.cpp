/*
 * Turns a configured slug into the storefront's route addresses and its navigation label.
 * newStorefrontPaths trims the slug and falls back to "store". It then checks length and form with
 * slugSegment, then the reserved list, and only after both passes prefixes each route with "/" +
 * slug. storefrontNavigationLabel does no checking of its own.
 */
#include "internal/web/storefront_paths.h"

#include "base/text/text.h"
#include "internal/config/reserved_slugs.h"

#include <fmt/format.h>

namespace tavermoss::web {
namespace {

// Refused at this size or more, so the longest slug accepted is 63 bytes.
constexpr std::size_t kMaxSlugBytes = 64;

// Lower-case letters and digits in groups joined by single hyphens.
bool slugSegment(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  char prev = 0;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    // prev catches a doubled hyphen: "a--b" fails at its second hyphen.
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
    return base::NewError(
        fmt::format("web: storefront slug {} conflicts with an application route", base::text::Quote(slug)));
  }
  storefrontPaths p;
  // For "shop": baseNoSlash "/shop", index "/shop/", complete "/shop/checkout/complete/".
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

std::string storefrontNavigationLabel(std::string_view slug) {
  std::string label;
  size_t start = 0;
  // The <= lets the part after the last hyphen be read; empty parts from doubled or edge hyphens
  // are skipped, so "test-shop" gives "Test Shop" and "a--b" gives "A B".
  while (start <= slug.size()) {
    size_t end = slug.find('-', start);
    if (end == std::string_view::npos) end = slug.size();
    std::string_view part = slug.substr(start, end - start);
    if (!part.empty()) {
      if (!label.empty()) label.push_back(' ');
      char first = part.front();
      // Only a first letter from a to z is raised; "2-go" gives "2 Go".
      if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
      label.push_back(first);
      label.append(part.substr(1));
    }
    start = end + 1;
  }
  return label;
}

}  // namespace tavermoss::web

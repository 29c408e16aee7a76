// The first path segments the application itself answers. The storefront lives under one
// configurable segment, and that segment must never shadow one of these routes; the same
// table serves the configuration check and the handler's storefront paths, so the two can
// never disagree.
#pragma once

#include <span>
#include <string_view>

namespace tavermoss::config {

// Every reserved first path segment, in byte order, lower case.
std::span<const std::string_view> ReservedStorefrontSlugs();

// Whether segment is exactly one of ReservedStorefrontSlugs() (case-sensitive: callers pass
// the lower-cased slug).
bool IsReservedStorefrontSlug(std::string_view segment);

}  // namespace tavermoss::config

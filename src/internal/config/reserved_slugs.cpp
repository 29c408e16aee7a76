/*
 * Holds the fixed table of reserved first path segments and answers whether a segment is one of
 * them. The compile-time sortedness check below is what allows the membership test to use binary
 * search.
 */
#include "internal/config/reserved_slugs.h"

#include <algorithm>
#include <array>

namespace tavermoss::config {
namespace {

// Kept in byte order so lookups can search it.
constexpr std::array<std::string_view, 23> kReserved = {
    "account",  "admin",      "assets",      "brasket",   "brindle-ysmer", "case-studies", "healthz", "join",
    "login",    "logout",     "media",       "news",      "policies",      "projects",     "readyz",  "recover",
    "register", "robots.txt", "sitemap.xml", "vigilmoor", "web",           "webhooks",     "writing",
};
// Breaks the build if an entry is added out of byte order, since binary_search would otherwise
// miss entries without any error.
static_assert(std::is_sorted(kReserved.begin(), kReserved.end()));

}  // namespace

std::span<const std::string_view> ReservedStorefrontSlugs() { return kReserved; }

bool IsReservedStorefrontSlug(std::string_view segment) {
  return std::binary_search(kReserved.begin(), kReserved.end(), segment);
}

}  // namespace tavermoss::config

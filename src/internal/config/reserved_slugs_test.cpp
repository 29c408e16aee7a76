/*
 * Tests that the reserved table lists exactly the expected segments, in order, and that a lookup
 * matches only whole, exact, case-sensitive segments.
 */
#include "internal/config/reserved_slugs.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::config {
namespace {

TEST(ReservedStorefrontSlugs, NamesEveryApplicationRoute) {
  const std::vector<std::string_view> want = {
      "account",  "admin",      "assets",      "brasket",   "brindle-ysmer", "case-studies", "healthz", "join",
      "login",    "logout",     "media",       "news",      "policies",      "projects",     "readyz",  "recover",
      "register", "robots.txt", "sitemap.xml", "vigilmoor", "web",           "webhooks",     "writing",
  };
  const auto got = ReservedStorefrontSlugs();
  // Comparing as vectors checks both the contents and the order of the table.
  EXPECT_EQ(std::vector<std::string_view>(got.begin(), got.end()), want);
  for (std::string_view slug : want) EXPECT_TRUE(IsReservedStorefrontSlug(slug)) << slug;
}

TEST(ReservedStorefrontSlugs, OnlyExactSegmentsAreReserved) {
  // Prefixes, extensions, a trailing slash, another case and the empty string must all miss.
  for (std::string_view slug : {"store", "Admin", "admins", "adm", "", "news/", "robots", "web-shop"}) {
    EXPECT_FALSE(IsReservedStorefrontSlug(slug)) << slug;
  }
}

}  // namespace
}  // namespace tavermoss::config

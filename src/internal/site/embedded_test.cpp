#include "internal/site/embedded.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tavermoss::site {
namespace {

// The handler reads these at start-up and refuses to start when one is missing or empty.
TEST(EmbeddedFiles, EveryFileTheHandlerNeedsIsPresentAndNotEmpty) {
  const std::string_view paths[] = {
      "assets/editing-keys.js",  "assets/passkeys.js",      "assets/access-admin.js", "assets/invitations.js",
      "assets/content-admin.js", "assets/catalog-admin.js", "assets/commerce-settings.js",
      "assets/order-admin.js",   "assets/landing.css",      "assets/ysmer.css",       "assets/favicon.svg",
      "public/llms.txt",         "public/robots.txt",       "public/sitemap.xml",
  };
  for (std::string_view path : paths) {
    const base::embed::File* f = base::embed::Find(EmbeddedFiles(), path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_FALSE(f->data.empty()) << path;
  }
}

}  // namespace
}  // namespace tavermoss::site

/*
 * Checks the version line's shape: the exact release, a 40-digit lowercase hex commit and a UTC
 * build time.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tavermoss::version {
namespace {

TEST(Version, LineShape) {
  EXPECT_TRUE(RE2::FullMatch(
      Line(), R"(tavermoss v0\.1\.0-preview\.36 \(commit [0-9a-f]{40}, built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\))"))
      << Line();
}

}  // namespace
}  // namespace tavermoss::version

#include "base/http/body_limit.h"

#include <gtest/gtest.h>

namespace tavermoss::base::http {
namespace {

TEST(BodyLimits, ARouteIsAdmittedPastTheDefaultOnlyForItsMethodAndPath) {
  const BodyLimitFunc choose = BodyLimits(1 << 20, {{"POST", "/admin/media/", 12 << 20}, {"PUT", "/x", 5}});
  struct Case {
    const char* method;
    const char* target;
    std::size_t want;
  } cases[] = {
      {"POST", "/admin/media/", 12 << 20},
      {"POST", "/admin/media/?next=1", 12 << 20},  // the query is not the path
      {"POST", "/admin/%6dedia/", 12 << 20},       // the decoded path is what routes see
      {"GET", "/admin/media/", 1 << 20},
      {"POST", "/admin/media", 1 << 20},
      {"POST", "/admin/media/x", 1 << 20},
      {"POST", "/admin/", 1 << 20},
      {"PUT", "/x", 5},
  };
  for (const auto& c : cases) {
    auto r = Request::New(c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(choose(*r), c.want) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace tavermoss::base::http

/*
 * Checks that one route list drives both choosers: only the exact method and path earn the route's
 * 12 MiB limit and streaming, while every other request falls back to the 1 MiB default without
 * streaming.
 */
#include "base/http/body_limit.h"

#include <gtest/gtest.h>

namespace tavermoss::base::http {
namespace {

TEST(BodyLimits, ARouteIsAdmittedPastTheDefaultOnlyForItsMethodAndPath) {
  const std::vector<BodyLimitRoute> routes = {{"POST", "/admin/media/", 12 << 20, true}, {"PUT", "/x", 5}};
  const BodyLimitFunc choose = BodyLimits(1 << 20, routes);
  const StreamBodyFunc stream = StreamedBodies(routes);
  struct Case {
    const char* method;
    const char* target;
    std::size_t want;
    bool streamed;
  } cases[] = {
      {"POST", "/admin/media/", 12 << 20, true},
      {"POST", "/admin/media/?next=1", 12 << 20, true},  // the query is not the path
      {"POST", "/admin/%6dedia/", 12 << 20, true},       // the decoded path is what routes see
      {"GET", "/admin/media/", 1 << 20, false},
      {"POST", "/admin/media", 1 << 20, false},
      {"POST", "/admin/media/x", 1 << 20, false},
      {"POST", "/admin/", 1 << 20, false},
      {"PUT", "/x", 5, false},
  };
  for (const auto& c : cases) {
    // The choosers compare the path Request::New derives from the target, which the cases show
    // drops the query and decodes escapes such as %6d.
    auto r = Request::New(c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(choose(*r), c.want) << c.method << " " << c.target;
    EXPECT_EQ(stream(*r), c.streamed) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace tavermoss::base::http

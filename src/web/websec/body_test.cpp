/*
 * Tests LimitBody on recorded responses: each case builds a POST with a body of known length,
 * applies a cap, then checks ReadBody and the Connection header; a second test shows a later,
 * looser cap leaving an earlier tighter one in force.
 */
#include "web/websec/body.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::websec {
namespace {

TEST(LimitBody, CapsReadsAndClosesTheConnectionWhenExceeded) {
  struct Case {
    std::size_t bodyLen;
    std::size_t limit;
    bool fits;
  };
  // Case{10,10} shows a body exactly at the cap fits, while Case{11,10}, one byte over, must fail
  // and close the connection.
  for (Case c : {Case{0, 0, true}, Case{10, 10, true}, Case{11, 10, false}, Case{5, 64, true}}) {
    auto r = base::http::Request::New("POST", "/form", std::string(c.bodyLen, 'x'));
    ASSERT_TRUE(r);
    base::http::ResponseRecorder w;
    LimitBody(w, *r, c.limit);
    auto body = r->ReadBody();
    EXPECT_EQ(static_cast<bool>(body), c.fits) << c.bodyLen << "/" << c.limit;
    if (!c.fits) {
      EXPECT_TRUE(body.error().Is(base::http::ErrBodyTooLarge));
    }
    EXPECT_EQ(w.Header().Get("Connection"), c.fits ? "" : "close");
  }
}

TEST(LimitBody, KeepsATighterEarlierCap) {
  auto r = base::http::Request::New("POST", "/form", std::string(20, 'x'));
  ASSERT_TRUE(r);
  base::http::ResponseRecorder w;
  LimitBody(w, *r, 16);
  LimitBody(w, *r, 1024);
  EXPECT_EQ(r->BodyLimit(), 16u);
  EXPECT_FALSE(r->ReadBody());
}

}  // namespace
}  // namespace tavermoss::websec

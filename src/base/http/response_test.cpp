/*
 * Tests ResponseRecorder and the free helpers WriteError and StatusText. The checks cover which
 * status wins, the headers captured at WriteHeader, the 200 status implied by Write, statuses that
 * refuse a body, and the plain-text error answer.
 */
#include "base/http/response.h"

#include <gtest/gtest.h>

namespace tavermoss::base::http {
namespace {

TEST(ResponseRecorder, FirstStatusWinsAndHeadersAreSnapshotted) {
  ResponseRecorder w;
  EXPECT_EQ(w.Code(), 200);
  w.Header().Set("A", "1");
  w.WriteHeader(404);
  w.WriteHeader(500);
  // This change comes after the status was written, so SentHeader must still show "1".
  w.Header().Set("A", "2");
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(w.SentHeader().Get("A"), "1");
  ASSERT_TRUE(w.Write("x").has_value());
  EXPECT_EQ(w.Body(), "x");
}

TEST(ResponseRecorder, WriteImpliesOKAndStatusesWithoutBodyRefuseBytes) {
  ResponseRecorder w;
  ASSERT_TRUE(w.Write("a").has_value());
  EXPECT_TRUE(w.WroteHeader());
  EXPECT_EQ(w.Code(), 200);
  for (int status : {204, 304}) {
    ResponseRecorder n;
    n.WriteHeader(status);
    EXPECT_TRUE(n.Write("x").error().Is(ErrBodyNotAllowed));
    // Even an empty write fails for 204 and 304, not just one that carries bytes.
    EXPECT_TRUE(n.Write("").error().Is(ErrBodyNotAllowed));
    EXPECT_EQ(n.Body(), "");
  }
  ResponseRecorder informational;
  informational.WriteHeader(100);
  // Both 100 and 1000 fall outside 200-999, so neither call records a status.
  informational.WriteHeader(1000);
  EXPECT_FALSE(informational.WroteHeader());
}

TEST(WriteError, ReplacesTypeDropsLengthKeepsOthers) {
  ResponseRecorder w;
  w.Header().Set("Content-Length", "999");
  w.Header().Set("Content-Type", "text/html");
  w.Header().Set("Cache-Control", "no-store");
  WriteError(w, "method not allowed", 405);
  EXPECT_EQ(w.Code(), 405);
  EXPECT_EQ(w.Body(), "method not allowed\n");
  const Header& h = w.SentHeader();
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(308), "Permanent Redirect");
  // 599 has no reason phrase, so it gets the empty string.
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace tavermoss::base::http

/*
 * Checks identity by address, message composition through Wrap, WrapText and Join, payload lookup
 * through nested wraps, and Result propagation with TM_TRY.
 */
#include "base/error/error.h"

#include <gtest/gtest.h>

namespace tavermoss::base {
namespace {

constexpr ErrorCode ErrA{"pkg: a"};
constexpr ErrorCode ErrB{"pkg: b"};
// Same text as ErrA but a different object, so Is must tell them apart.
constexpr ErrorCode ErrSameText{"pkg: a"};

struct Detail {
  std::string field;
};

TEST(Error, IdentityIsByAddressNotText) {
  Error a = ErrA;
  EXPECT_TRUE(a.Is(ErrA));
  EXPECT_FALSE(a.Is(ErrSameText));
  EXPECT_EQ(a.Message(), "pkg: a");
  EXPECT_FALSE(Error::New("pkg: a").Is(ErrA));
}

TEST(Error, WrapKeepsIdentityAndPutsCauseWhereTheTextSays) {
  Error w = Wrap(ErrA, "store: load");
  EXPECT_EQ(w.Message(), "store: load: pkg: a");
  EXPECT_TRUE(w.Is(ErrA));
  // The wrapping node has no code of its own; Is finds ErrA only among its causes.
  EXPECT_EQ(w.Code(), nullptr);

  Error t = Error::WrapText(ErrB, std::string(ErrB.Text()) + ": field x");
  EXPECT_EQ(t.Message(), "pkg: b: field x");
  EXPECT_TRUE(t.Is(ErrB));
  EXPECT_FALSE(t.Is(ErrA));
}

TEST(Error, JoinPrintsOneLinePerErrorAndSearchesAll) {
  Error j = Error::Join({Wrap(ErrA, "first"), Error::New("second")});
  EXPECT_EQ(j.Message(), "first: pkg: a\nsecond");
  EXPECT_TRUE(j.Is(ErrA));
  EXPECT_FALSE(j.Is(ErrB));
}

TEST(Error, PayloadFoundThroughWraps) {
  Error p = Error::WithPayload("pkg: bad field", Detail{"name"}, &ErrB);
  Error w = Wrap(Wrap(p, "one"), "two");
  ASSERT_NE(w.As<Detail>(), nullptr);
  EXPECT_EQ(w.As<Detail>()->field, "name");
  EXPECT_TRUE(w.Is(ErrB));
  EXPECT_EQ(Error(ErrA).As<Detail>(), nullptr);
}

Result<int> half(int v) {
  if (v % 2 != 0) return Error::New("odd");
  return v / 2;
}

Result<std::string> quarter(int v) {
  // TM_TRY returns the Result<int>'s error unchanged from this Result<std::string> function, so
  // quarter(3) fails here with a plain "odd".
  int h = TM_TRY(half(v));
  auto q = half(h);
  // For quarter(6), half(6) is 3 and half(3) fails, so the message becomes "second half: odd";
  // quarter(8) gives 4, then 2.
  if (!q) return Wrap(q.error(), "second half");
  return std::to_string(*q);
}

Result<void> check(int v) {
  TM_TRY(quarter(v));
  return Ok();
}

TEST(Result, TryPropagatesAndWraps) {
  EXPECT_EQ(quarter(8).value(), "2");
  EXPECT_EQ(quarter(3).error().Message(), "odd");
  EXPECT_EQ(quarter(6).error().Message(), "second half: odd");
  EXPECT_TRUE(check(8).has_value());
  EXPECT_FALSE(check(6).has_value());
}

TEST(Result, SentinelConvertsToResult) {
  // ErrA converts to Error implicitly, and that Error converts to a failed Result.
  auto f = []() -> Result<std::string> { return ErrA; };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrA));
}

}  // namespace
}  // namespace tavermoss::base

/*
 * Tests for header names and dates. Names must be canonicalized only when they are tokens, and
 * lookup must ignore case while keeping insertion order. Set must replace values in place, and
 * non-token names must match only themselves. FormatHTTPTime is checked against fixed instants.
 */
#include "base/http/header.h"

#include <gtest/gtest.h>

namespace tavermoss::base::http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"", ""},
      // Not a token: returned untouched so it can never collide with a valid name.
      {"foo bar", "foo bar"},
      {"content-type:", "content-type:"},
      {"x\x01y", "x\x01y"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Header, LookupIgnoresCaseAndKeepsOrder) {
  Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Content-Type", "text/plain");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Get("Set-Cookie"), "a=1");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  ASSERT_EQ(h.Size(), 3u);
  // The stored name is canonical, whatever spelling was added.
  EXPECT_EQ(h.Fields()[2].name, "Set-Cookie");
  EXPECT_TRUE(h.Has("CONTENT-type"));
  EXPECT_FALSE(h.Has("Content"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(Header, SetReplacesAllValuesInPlace) {
  Header h;
  h.Add("A", "1");
  h.Add("B", "2");
  h.Add("a", "3");
  // "A" keeps its first slot with the new value, and the later "a" is removed, so "B" moves up to
  // index 1.
  h.Set("A", "x");
  ASSERT_EQ(h.Size(), 2u);
  EXPECT_EQ(h.Fields()[0].name, "A");
  EXPECT_EQ(h.Fields()[0].value, "x");
  EXPECT_EQ(h.Fields()[1].name, "B");
  // Set on an absent name appends it at the end, canonicalized.
  h.Set("c-d", "y");
  EXPECT_EQ(h.Fields()[2].name, "C-D");
  h.Del("a");
  EXPECT_FALSE(h.Has("A"));
  EXPECT_EQ(h.Size(), 2u);
}

TEST(Header, InvalidNamesMatchOnlyThemselves) {
  Header h;
  h.Add("foo bar", "1");
  EXPECT_EQ(h.Get("foo bar"), "1");
  // A non-token name gets no case folding, so a different case misses.
  EXPECT_EQ(h.Get("Foo Bar"), "");
}

TEST(FormatHTTPTime, UsesGMTForm) {
  using namespace std::chrono;
  EXPECT_EQ(FormatHTTPTime(system_clock::time_point{seconds{1}}), "Thu, 01 Jan 1970 00:00:01 GMT");
  // The 999 ms are floored away, not rounded, so the seconds stay at 40.
  const auto t = sys_days{year{2026} / 9 / 4} + hours{23} + minutes{54} + seconds{40} + milliseconds{999};
  EXPECT_EQ(FormatHTTPTime(t), "Fri, 04 Sep 2026 23:54:40 GMT");
}

}  // namespace
}  // namespace tavermoss::base::http
